import { useLayoutEffect } from "react";
import { FileText, Home, Search } from "lucide-react";
import { invoke } from "../lib/bridge";
import { useBlockSearch } from "../lib/blockSearch";
import { useCopyKey } from "../lib/copy";
import { PRESSABLE_FOCUS, pressable } from "../lib/pressable";
import { CopyToast } from "../components/CopyToast";
import { SearchInput } from "../components/SearchInput";
import { SearchResultCard } from "../components/SearchResultCard";

export function SearchDropdown() {
  const { query, results, setQuery } = useBlockSearch();
  const [copyKey, copy] = useCopyKey();

  // The window is transparent: the page itself draws nothing outside the panel.
  useLayoutEffect(() => {
    for (const el of [document.documentElement, document.body]) {
      el.style.background = "transparent";
      el.style.margin = "0";
      el.style.padding = "0";
      el.style.overflow = "hidden";
    }
  }, []);

  return (
    <main className="flex h-screen flex-col px-4 pb-5 pt-4">
      <h1 className="sr-only">Search Dropdown</h1>
      <div className="relative flex min-h-0 flex-1 flex-col overflow-hidden rounded-xl border border-gray-200 bg-white/95 shadow-[0_8px_30px_rgba(0,0,0,0.12)] backdrop-blur-md">
        <div className="flex items-center gap-2 border-b border-gray-100 bg-gray-50/50 px-3 py-2.5 focus-within:ring-2 focus-within:ring-inset focus-within:ring-blue-500">
          <Search className="h-4 w-4 shrink-0 text-gray-400" aria-hidden="true" />
          <SearchInput
            query={query}
            onQuery={setQuery}
            placeholder="Search documents..."
            autoFocus
            className="min-w-0 flex-1 border-none bg-transparent text-sm font-medium outline-none"
            clearClassName="text-gray-400 hover:text-gray-600"
          />
        </div>

        <div className="min-h-0 flex-1 overflow-y-auto px-1 py-3">
          {results.length === 0 ? (
            <div className="flex h-full flex-col items-center justify-center gap-2 text-center">
              <FileText className="h-10 w-10 text-gray-300" aria-hidden="true" />
              <p className="text-xs text-gray-500">
                {query !== "" ? "No matching text found." : "Search across your entire document vault."}
              </p>
            </div>
          ) : (
            <div className="flex flex-col gap-3 pb-8">
              {results.map((result) => (
                <SearchResultCard key={result.block.id} result={result} size="dropdown" copy={copy} />
              ))}
            </div>
          )}
        </div>

        <div
          {...pressable(() => {
            invoke("open_main_window").catch((error) => console.error(error));
          })}
          className={`${PRESSABLE_FOCUS} flex cursor-pointer items-center justify-center gap-1.5 border-t border-gray-100 bg-gray-50/50 py-2.5 text-xs font-medium text-gray-500 hover:bg-gray-100`}
        >
          <Home className="h-3.5 w-3.5" aria-hidden="true" />
          Open Full App
        </div>

        <CopyToast visible={copyKey !== null} variant="panel" />
      </div>
    </main>
  );
}
