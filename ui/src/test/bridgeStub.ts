import { vi } from "vitest";
import { setTransport, type Args } from "../lib/bridge";

export type Answer = unknown | ((args: Args) => unknown);

/**
 * Replaces the native bridge with a stand-in answering from a table of
 * commands. An answer may be a value, a function of the arguments, or a
 * rejected promise for a failing command. Unknown commands reject.
 */
export function stubBridge(answers: Record<string, Answer>) {
  const calls: { cmd: string; args: Args }[] = [];
  const transport = vi.fn((cmd: string, args: Args) => {
    calls.push({ cmd, args });
    if (!(cmd in answers)) return Promise.reject(`Command ${cmd} not found`);
    const answer = answers[cmd];
    try {
      return Promise.resolve(typeof answer === "function" ? (answer as (a: Args) => unknown)(args) : answer);
    } catch (e) {
      return Promise.reject(e);
    }
  });
  setTransport(transport);
  return {
    calls,
    transport,
    callsOf: (cmd: string) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
  };
}

/** A promise with its resolve and reject exposed, to hold a command's answer. */
export function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
