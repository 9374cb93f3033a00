import { useCallback, useEffect, useState } from "react";
import { invoke } from "./bridge";

/**
 * A list fetched by a command without arguments: loaded when the view
 * mounts, and again each time `reload` is called. A failed load is logged
 * under `failure` and leaves the list as it was.
 */
export function useCommandList<T>(command: string, failure: string): [T[], () => Promise<void>] {
  const [items, setItems] = useState<T[]>([]);

  const reload = useCallback(async () => {
    try {
      setItems(await invoke<T[]>(command));
    } catch (error) {
      console.error(failure, error);
    }
  }, [command, failure]);

  useEffect(() => {
    void reload();
  }, [reload]);

  return [items, reload];
}
