import { invoke } from "./bridge";

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenOptions {
  directory: boolean;
  filters?: DialogFilter[];
}

/**
 * The shell's native open dialog. Resolves with the chosen path, or null when
 * the user cancels; a list answer gives its first entry.
 */
export async function openDialog(options: OpenOptions): Promise<string | null> {
  const answer = await invoke<string | string[] | null>("plugin:dialog|open", {
    options: { multiple: false, ...options },
  });
  const path = Array.isArray(answer) ? answer[0] : answer;
  return typeof path === "string" && path !== "" ? path : null;
}

/**
 * A native message dialog. The shell turns the page's alert into one; the
 * page does not wait for it to close.
 */
export function showMessage(text: string): void {
  window.alert(text);
}

/**
 * A native yes-or-no question. The shell's confirm answers with a promise;
 * awaiting keeps a plain browser's boolean working too. Only a yes counts.
 */
export async function askConfirm(text: string): Promise<boolean> {
  const answer: unknown = await (window.confirm(text) as unknown);
  return answer === true;
}
