import { useCallback, useEffect, useRef, useState } from "react";
import { invoke } from "./bridge";
import type { SearchResult } from "./types";

export const SEARCH_DEBOUNCE_MS = 300;

/**
 * The debounced block search shared by the Documents tab and the search
 * drop-down: the query as typed and the results of the last search.
 */
export function useBlockSearch(): {
  query: string;
  results: SearchResult[];
  setQuery: (query: string) => void;
} {
  const [query, setQueryState] = useState("");
  const [results, setResults] = useState<SearchResult[]>([]);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  // Counts query changes. An answer that comes back after the query has
  // changed again belongs to a query no longer on screen and is dropped;
  // otherwise a late answer could refill the results after the field was
  // cleared.
  const generation = useRef(0);

  const setQuery = useCallback((next: string) => {
    setQueryState(next);
    const mine = ++generation.current;
    if (timer.current !== null) {
      clearTimeout(timer.current);
      timer.current = null;
    }
    if (next.trim() === "") {
      setResults([]);
      return;
    }
    timer.current = setTimeout(() => {
      timer.current = null;
      invoke<SearchResult[]>("search_document_blocks", { query: next }).then(
        (found) => {
          if (mine === generation.current) setResults(found);
        },
        (error) => console.error("Search failed:", error),
      );
    }, SEARCH_DEBOUNCE_MS);
  }, []);

  useEffect(
    () => () => {
      if (timer.current !== null) clearTimeout(timer.current);
    },
    [],
  );

  return { query, results, setQuery };
}
