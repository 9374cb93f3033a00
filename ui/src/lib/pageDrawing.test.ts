import { afterEach, describe, expect, it, vi } from "vitest";
import { withDecodedPage, type DecodedPage } from "./pageDrawing";

// The page's fetch and decoder, recorded: which URL was fetched when, how many decoded pages are
// alive at once, and whether each was released.
function stubDecoder(options: { missing?: string[] } = {}) {
  const events: string[] = [];
  let alive = 0;
  let mostAlive = 0;
  vi.stubGlobal("fetch", async (url: string) => {
    events.push("fetch " + url);
    if (options.missing?.includes(url)) return new Response(null, { status: 404 });
    return new Response(url);
  });
  vi.stubGlobal("createImageBitmap", async (blob: Blob) => {
    const url = await blob.text();
    alive++;
    mostAlive = Math.max(mostAlive, alive);
    return {
      width: 3543,
      height: 5012,
      close: () => {
        alive--;
        events.push("release " + url);
      },
    };
  });
  return { events, alive: () => alive, mostAlive: () => mostAlive };
}

afterEach(() => {
  vi.unstubAllGlobals();
});

describe("withDecodedPage", () => {
  it("decodes one page at a time and releases each after its drawings", async () => {
    const decoder = stubDecoder();
    const drawn: string[] = [];
    const draw = (name: string) => (page: DecodedPage) => drawn.push(`${name} ${page.width}x${page.height}`);
    await Promise.all([
      withDecodedPage("vault://a", draw("first")),
      withDecodedPage("vault://b", draw("second")),
      withDecodedPage("vault://c", draw("third")),
    ]);
    expect(drawn).toEqual(["first 3543x5012", "second 3543x5012", "third 3543x5012"]);
    expect(decoder.events).toEqual([
      "fetch vault://a",
      "release vault://a",
      "fetch vault://b",
      "release vault://b",
      "fetch vault://c",
      "release vault://c",
    ]);
    expect(decoder.mostAlive()).toBe(1);
    expect(decoder.alive()).toBe(0);
  });

  it("lets the drawings that wait for the same page share one decode, and a later one decode again", async () => {
    const decoder = stubDecoder();
    const drawn: string[] = [];
    const first = withDecodedPage("vault://busy", () => drawn.push("busy"));
    const shared = [1, 2, 3].map((n) => withDecodedPage("vault://page", () => drawn.push("crop " + n)));
    await Promise.all([first, ...shared]);
    await withDecodedPage("vault://page", () => drawn.push("after"));
    expect(drawn).toEqual(["busy", "crop 1", "crop 2", "crop 3", "after"]);
    expect(decoder.events.filter((e) => e.startsWith("fetch"))).toEqual([
      "fetch vault://busy",
      "fetch vault://page",
      "fetch vault://page",
    ]);
    expect(decoder.alive()).toBe(0);
  });

  it("leaves out the drawings that were called off, and decodes no page that none wants", async () => {
    const decoder = stubDecoder();
    const drawn: string[] = [];
    const off = new AbortController();
    const first = withDecodedPage("vault://busy", () => drawn.push("busy"));
    const gone = withDecodedPage("vault://gone", () => drawn.push("gone"), off.signal);
    const kept = withDecodedPage("vault://shared", () => drawn.push("kept"));
    const dropped = withDecodedPage("vault://shared", () => drawn.push("dropped"), off.signal);
    off.abort();
    await Promise.all([first, gone, kept, dropped]);
    expect(drawn).toEqual(["busy", "kept"]);
    expect(decoder.events.filter((e) => e.startsWith("fetch"))).toEqual(["fetch vault://busy", "fetch vault://shared"]);
  });

  it("rejects for a page that is not found and goes on with the next", async () => {
    const decoder = stubDecoder({ missing: ["vault://gone"] });
    const drawn: string[] = [];
    const gone = withDecodedPage("vault://gone", () => drawn.push("gone"));
    const next = withDecodedPage("vault://next", () => drawn.push("next"));
    await expect(gone).rejects.toThrow("status 404");
    await next;
    expect(drawn).toEqual(["next"]);
    expect(decoder.alive()).toBe(0);
  });

  it("releases the decoded page when a drawing throws", async () => {
    const decoder = stubDecoder();
    await expect(
      withDecodedPage("vault://a", () => {
        throw new Error("no context");
      }),
    ).rejects.toThrow("no context");
    expect(decoder.events).toEqual(["fetch vault://a", "release vault://a"]);
  });
});
