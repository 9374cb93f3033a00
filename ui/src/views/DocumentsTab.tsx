import { FileText, Search, Trash2, UploadCloud } from "lucide-react";
import type { CopyWithFeedback } from "../lib/copy";
import { PRESSABLE_FOCUS, pressable } from "../lib/pressable";
import type { DocumentRecord, SearchResult } from "../lib/types";
import { SearchInput } from "../components/SearchInput";
import { SearchResultCard } from "../components/SearchResultCard";

/** `imported_at` is the database's UTC timestamp "YYYY-MM-DD HH:MM:SS". */
export function importedDate(importedAt: string): string {
  const date = new Date(importedAt.replace(" ", "T") + "Z");
  return Number.isNaN(date.getTime()) ? importedAt : date.toLocaleDateString();
}

export function DocumentsTab({
  documents,
  importing,
  query,
  results,
  onQuery,
  onImport,
  onDelete,
  onOpen,
  copy,
}: {
  documents: DocumentRecord[];
  importing: boolean;
  query: string;
  results: SearchResult[];
  onQuery: (query: string) => void;
  onImport: () => void;
  onDelete: (id: number) => void;
  onOpen: (id: number) => void;
  copy: CopyWithFeedback;
}) {
  const searching = query.trim() !== "";
  return (
    <div>
      <div
        data-testid="import-zone"
        data-busy={importing}
        aria-busy={importing}
        {...pressable(onImport)}
        className={`${PRESSABLE_FOCUS} w-full rounded-xl border-2 border-dashed p-12 text-center transition-colors ${
          importing
            ? "cursor-wait border-blue-400 bg-blue-50"
            : "cursor-pointer border-gray-300 hover:border-blue-400 hover:bg-gray-50"
        }`}
      >
        <UploadCloud
          className={`mx-auto h-12 w-12 ${importing ? "animate-bounce text-blue-500" : "text-gray-400"}`}
          aria-hidden="true"
        />
        <h3 className="mt-3 text-lg font-semibold">
          {importing ? "Extracting OCR Data..." : "Import Document"}
        </h3>
        <p className={`mt-1 text-sm ${importing ? "text-gray-600" : "text-gray-500"}`}>Extracts structurally formatted documentation.</p>
      </div>

      <h2 className="mb-3 mt-10 text-xl font-semibold">Global Search</h2>
      <div className="group relative flex items-center rounded-lg border border-gray-300 bg-white shadow-sm focus-within:ring-2 focus-within:ring-blue-500">
        <Search
          className="pointer-events-none absolute left-3 h-5 w-5 text-gray-400 group-focus-within:text-blue-500"
          aria-hidden="true"
        />
        <SearchInput
          query={query}
          onQuery={onQuery}
          placeholder="Search across all documents for text or tags (e.g. DLN, DOB)..."
          className="w-full rounded-lg bg-transparent py-3 pl-11 pr-10 outline-none"
          clearClassName="absolute right-3 text-gray-400 hover:text-gray-600"
        />
      </div>

      {searching ? (
        <div className="mt-6">
          {results.length === 0 ? (
            <p className="py-8 text-center italic text-gray-500">No text found matching your query.</p>
          ) : (
            <div className="grid grid-cols-1 gap-6 md:grid-cols-2 lg:grid-cols-3">
              {results.map((result) => (
                <SearchResultCard key={result.block.id} result={result} size="main" copy={copy} />
              ))}
            </div>
          )}
        </div>
      ) : (
        <div className="mt-10">
          <h2 className="mb-4 text-xl font-semibold">Imported Documents</h2>
          {documents.length === 0 ? (
            <p className="py-8 text-center italic text-gray-500">No documents imported yet.</p>
          ) : (
            <div className="grid grid-cols-1 gap-4 md:grid-cols-2 lg:grid-cols-3">
              {documents.map((doc) => (
                // The whole card opens its document on a click; for the keyboard and screen readers
                // the opening is the card's own button, beside its Delete button rather than around it.
                <div
                  key={doc.id}
                  data-testid="document-card"
                  onClick={() => onOpen(doc.id)}
                  className="group flex cursor-pointer items-center gap-3 rounded-lg border border-gray-200 bg-white p-4 shadow-sm transition-shadow hover:shadow-md"
                >
                  <button
                    type="button"
                    data-testid="document-open"
                    onClick={(e) => {
                      e.stopPropagation();
                      onOpen(doc.id);
                    }}
                    className={`${PRESSABLE_FOCUS} flex min-w-0 flex-1 cursor-pointer items-center gap-3 rounded-md text-left`}
                  >
                    <span className="flex h-12 w-12 shrink-0 items-center justify-center rounded-lg bg-blue-50">
                      <FileText className="h-6 w-6 text-blue-600" aria-hidden="true" />
                    </span>
                    <span className="min-w-0 flex-1">
                      <span className="block truncate font-medium">{doc.filename}</span>
                      <span className="block text-xs text-gray-500">{importedDate(doc.imported_at)}</span>
                    </span>
                  </button>
                  <button
                    type="button"
                    title="Delete Document"
                    onClick={(e) => {
                      e.stopPropagation();
                      onDelete(doc.id);
                    }}
                    className="rounded-full p-2 text-gray-400 opacity-0 transition-opacity hover:bg-red-50 hover:text-red-600 focus:opacity-100 group-hover:opacity-100"
                  >
                    <Trash2 className="h-4 w-4" aria-hidden="true" />
                  </button>
                </div>
              ))}
            </div>
          )}
        </div>
      )}
    </div>
  );
}
