// The one road from the page to the native shell. The shell registers a
// WebKit script message handler named "ipc" with a reply: postMessage returns
// a promise that resolves with the JSON result or rejects with the error text.
// Everything else in the page goes through `invoke`, so tests and the
// stand-in bridge only have to replace the transport here.

export type Args = Record<string, unknown>;
export type Transport = (cmd: string, args: Args) => Promise<unknown>;

interface IpcHandler {
  postMessage(message: { cmd: string; args: Args }): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { ipc?: IpcHandler } };
  }
}

const webkitTransport: Transport = (cmd, args) => {
  const ipc = window.webkit?.messageHandlers?.ipc;
  if (!ipc) return Promise.reject("The native bridge is not available");
  return ipc.postMessage({ cmd, args });
};

let transport: Transport = webkitTransport;

/** Replaces the transport (tests); `null` restores the WebKit one. */
export function setTransport(next: Transport | null): void {
  transport = next ?? webkitTransport;
}

/** The command's error as one text, whatever shape the rejection took. */
export function errorText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  if (reason && typeof reason === "object" && "message" in reason) {
    return String((reason as { message: unknown }).message);
  }
  return String(reason);
}

/**
 * Calls a native command. The call is sent once: it is never retried and has
 * no time limit. It resolves with the command's JSON result or rejects with
 * its error text.
 */
export function invoke<T = unknown>(cmd: string, args: Args = {}): Promise<T> {
  let sent: Promise<unknown>;
  try {
    sent = transport(cmd, args);
  } catch (e) {
    sent = Promise.reject(e);
  }
  return Promise.resolve(sent).then(
    (value) => value as T,
    (reason) => Promise.reject(errorText(reason)),
  );
}
