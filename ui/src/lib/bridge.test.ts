import { afterEach, describe, expect, it, vi } from "vitest";
import { invoke, setTransport } from "./bridge";
import { askConfirm, openDialog } from "./dialogs";
import { stubBridge } from "../test/bridgeStub";

describe("invoke over the WebKit message handler", () => {
  afterEach(() => {
    delete window.webkit;
  });

  it("posts {cmd, args} once, with an empty object for a command without arguments", async () => {
    const postMessage = vi.fn().mockResolvedValue([{ id: 1 }]);
    window.webkit = { messageHandlers: { ipc: { postMessage } } };
    await expect(invoke("get_documents")).resolves.toEqual([{ id: 1 }]);
    await invoke("delete_document", { id: 7 });
    expect(postMessage.mock.calls).toEqual([
      [{ cmd: "get_documents", args: {} }],
      [{ cmd: "delete_document", args: { id: 7 } }],
    ]);
  });

  it.each([
    ["a string", "Failed to update block: disk full"],
    ["an Error", new Error("Failed to update block: disk full")],
  ])("rejects with the error text when the reply is %s, without retrying", async (_, reason) => {
    const postMessage = vi.fn().mockRejectedValue(reason);
    window.webkit = { messageHandlers: { ipc: { postMessage } } };
    await expect(invoke("update_document_block", { id: 1, text: "x", tag: null })).rejects.toBe(
      "Failed to update block: disk full",
    );
    expect(postMessage).toHaveBeenCalledTimes(1);
  });

  it("rejects when the page runs outside the shell", async () => {
    setTransport(null);
    await expect(invoke("get_documents")).rejects.toMatch(/not available/);
  });
});

describe("dialogs", () => {
  it.each([
    ["a path", "/home/a.png", "/home/a.png"],
    ["a list", ["/home/first.png", "/home/second.png"], "/home/first.png"],
    ["nothing (cancelled)", null, null],
    ["an empty list", [], null],
  ])("open yields %s", async (_, answer, expected) => {
    const bridge = stubBridge({ "plugin:dialog|open": answer });
    await expect(openDialog({ directory: true })).resolves.toBe(expected);
    expect(bridge.callsOf("plugin:dialog|open")).toEqual([{ options: { multiple: false, directory: true } }]);
  });

  it.each([
    ["a promised yes", Promise.resolve(true), true],
    ["a promised no", Promise.resolve(false), false],
    ["a plain yes", true, true],
    ["anything else", Promise.resolve("yes"), false],
  ])("confirm counts only a yes: %s", async (_, answer, expected) => {
    vi.spyOn(window, "confirm").mockReturnValue(answer as unknown as boolean);
    await expect(askConfirm("Sure?")).resolves.toBe(expected);
    expect(window.confirm).toHaveBeenCalledWith("Sure?");
  });
});
