// A stand-in for the native shell: answers the page's commands and the
// dialog service from sample data kept in memory, turns alert and confirm
// into the shell's forms, and serves `vault` image URLs from the sample
// drawings. Used by the development server and the screenshot script only.
import type { Args } from "../lib/bridge";
import type { Category, TimelineRecord } from "../lib/types";
import { addDocument, createStandInData, receiptFixture } from "./fixtures";

const VAULT_PREFIX = "vault://localhost/";

const delay = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

function nowText(): string {
  return new Date().toISOString().slice(0, 19).replace("T", " ");
}

export function installStandIn(options: { dialogPaths?: Partial<Record<"file" | "folder" | "vault", string | null>> } = {}) {
  const data = createStandInData();
  const paths = {
    file: "/home/ellis/Scans/receipt_june.jpg",
    folder: "/home/ellis/Backups",
    vault: "/home/ellis/Backups/quorvel-backup-1717000000.vault",
    ...options.dialogPaths,
  };

  const handlers: Record<string, (args: Args) => unknown | Promise<unknown>> = {
    get_documents: () => [...data.documents].sort((a, b) => b.imported_at.localeCompare(a.imported_at)),
    import_document: async ({ sourcePath }) => {
      await delay(1500);
      const path = String(sourcePath);
      if (!/\.(jpe?g|png|pdf)$/i.test(path)) throw "OCR failed: unsupported file type";
      const id = Math.max(0, ...data.documents.map((d) => d.id)) + 1;
      return addDocument(data, receiptFixture(path.split("/").pop() ?? path, nowText()), id);
    },
    delete_document: ({ id }) => {
      data.documents = data.documents.filter((d) => d.id !== id);
      data.blocks = data.blocks.filter((b) => b.document_id !== id);
      return null;
    },
    get_document_blocks: ({ docId }) => data.blocks.filter((b) => b.document_id === docId),
    update_document_block: ({ id, text, tag }) => {
      const block = data.blocks.find((b) => b.id === id);
      if (block) {
        block.text = String(text);
        block.tag = tag === null ? null : String(tag);
      }
      return null;
    },
    search_document_blocks: ({ query }) => {
      const q = String(query).toLowerCase();
      const byDoc = new Map(data.documents.map((d) => [d.id, d]));
      return data.blocks
        .filter((b) => b.text.toLowerCase().includes(q) || (b.tag ?? "").toLowerCase().includes(q))
        .map((block) => ({ block, document: byDoc.get(block.document_id)! }))
        .filter((r) => r.document)
        .sort((a, b) => b.document.imported_at.localeCompare(a.document.imported_at))
        .slice(0, 50);
    },
    open_document_window: ({ id }) => {
      window.open(`${window.location.pathname}#/document/${id}`, `document_${id}`, "width=1000,height=800");
      return null;
    },
    open_main_window: () => null,
    get_timeline_records: () =>
      [...data.timeline].sort((a, b) =>
        (b.start_date ?? "9999-12-31").localeCompare(a.start_date ?? "9999-12-31"),
      ),
    add_timeline_record: ({ record }) => {
      const r = record as TimelineRecord;
      const id = Math.max(0, ...data.timeline.filter((t) => t.category === r.category).map((t) => t.id ?? 0)) + 1;
      data.timeline.push({ ...r, id });
      return id;
    },
    update_timeline_record: ({ record }) => {
      const r = record as TimelineRecord;
      data.timeline = data.timeline.map((t) => (t.category === r.category && t.id === r.id ? { ...r } : t));
      return null;
    },
    delete_timeline_record: ({ category, id }) => {
      data.timeline = data.timeline.filter((t) => !(t.category === (category as Category) && t.id === id));
      return null;
    },
    export_backup: async ({ destDir }) => {
      await delay(800);
      return `${destDir}/quorvel-backup-${Math.floor(Date.now() / 1000)}.vault`;
    },
    import_backup: async ({ password }) => {
      await delay(800);
      if (password !== "correct horse") throw "Invalid Migration Password";
      return null;
    },
    "plugin:dialog|open": ({ options }) => {
      const o = options as { directory?: boolean; filters?: { extensions: string[] }[] };
      if (o.directory) return paths.folder;
      return o.filters?.some((f) => f.extensions.includes("vault")) ? paths.vault : paths.file;
    },
  };

  const ipc = {
    postMessage({ cmd, args }: { cmd: string; args: Args }): Promise<unknown> {
      const handler = handlers[cmd];
      if (!handler) return Promise.reject(`Command ${cmd} not found`);
      return delay(120)
        .then(() => handler(args ?? {}))
        .then((value) => JSON.parse(JSON.stringify(value ?? null)));
    },
  };
  window.webkit = { messageHandlers: { ipc } };

  // The shell's alert does not block; its confirm answers with a promise.
  const nativeAlert = window.alert.bind(window);
  const nativeConfirm = window.confirm.bind(window);
  window.alert = (text?: unknown) => void setTimeout(() => nativeAlert(String(text)), 0);
  window.confirm = ((text?: string) => Promise.resolve(nativeConfirm(text))) as unknown as typeof window.confirm;

  // Image URLs of the `vault` scheme are answered from the sample drawings.
  const resolve = (url: string) => {
    if (!url.startsWith(VAULT_PREFIX)) return url;
    const svg = data.images.get(decodeURIComponent(url.slice(VAULT_PREFIX.length)));
    return svg ? "data:image/svg+xml;charset=utf-8," + encodeURIComponent(svg) : url;
  };
  // The same drawings for the page's own fetches of them; an unknown page is not found.
  const nativeFetch = window.fetch.bind(window);
  window.fetch = ((input: RequestInfo | URL, init?: RequestInit) => {
    const url = typeof input === "string" ? input : input instanceof URL ? input.href : input.url;
    if (!url.startsWith(VAULT_PREFIX)) return nativeFetch(input, init);
    const svg = data.images.get(decodeURIComponent(url.slice(VAULT_PREFIX.length)));
    return Promise.resolve(
      svg
        ? new Response(svg, { headers: { "Content-Type": "image/svg+xml" } })
        : new Response(null, { status: 404 }),
    );
  }) as typeof window.fetch;
  const srcProperty = Object.getOwnPropertyDescriptor(HTMLImageElement.prototype, "src")!;
  Object.defineProperty(HTMLImageElement.prototype, "src", {
    ...srcProperty,
    set(value: string) {
      srcProperty.set!.call(this, resolve(String(value)));
    },
  });
  const setAttribute = Element.prototype.setAttribute;
  Element.prototype.setAttribute = function (name: string, value: string) {
    if (this instanceof HTMLImageElement && name.toLowerCase() === "src") value = resolve(String(value));
    return setAttribute.call(this, name, value);
  };
}
