import { X } from "lucide-react";

/**
 * A search field with text correction switched off, and a button that
 * empties it while it holds anything (blanks included). The surrounding
 * box and its magnifier icon belong to each view.
 */
export function SearchInput({
  query,
  onQuery,
  placeholder,
  autoFocus,
  className,
  clearClassName,
}: {
  query: string;
  onQuery: (query: string) => void;
  placeholder: string;
  autoFocus?: boolean;
  className: string;
  clearClassName: string;
}) {
  return (
    <>
      <input
        type="text"
        autoFocus={autoFocus}
        value={query}
        onChange={(e) => onQuery(e.target.value)}
        placeholder={placeholder}
        autoComplete="off"
        autoCorrect="off"
        autoCapitalize="off"
        spellCheck={false}
        className={className}
      />
      {query !== "" && (
        <button type="button" aria-label="Clear search" onClick={() => onQuery("")} className={clearClassName}>
          <X className="h-4 w-4" aria-hidden="true" />
        </button>
      )}
    </>
  );
}
