import { useCallback, useRef, useState, type KeyboardEvent } from "react";
import { Briefcase, FileText, Home, Plane, Settings as Gear, type LucideIcon } from "lucide-react";
import { invoke } from "../lib/bridge";
import { useBlockSearch } from "../lib/blockSearch";
import { useCommandList } from "../lib/commandList";
import { useCopyKey } from "../lib/copy";
import { askConfirm, openDialog, showMessage } from "../lib/dialogs";
import type { Category, DocumentRecord } from "../lib/types";
import { CopyToast } from "../components/CopyToast";
import { DocumentsTab } from "./DocumentsTab";
import { TimelineView } from "./TimelineView";
import { VaultTab } from "./VaultTab";

type TabKey = "documents" | Category | "Settings";

const TABS: { key: TabKey; label: string; icon: LucideIcon }[] = [
  { key: "documents", label: "Documents", icon: FileText },
  { key: "Travel", label: "Travel History", icon: Plane },
  { key: "Employment", label: "Employment History", icon: Briefcase },
  { key: "Residence", label: "Residence History", icon: Home },
  { key: "Settings", label: "Vault", icon: Gear },
];

export function MainView() {
  const [tab, setTab] = useState<TabKey>("documents");
  const [documents, loadDocuments] = useCommandList<DocumentRecord>("get_documents", "Failed to load documents");
  // Imports still running. The zone shows its busy state while any of them
  // runs, not only until the first one ends.
  const [importsRunning, setImportsRunning] = useState(0);
  // What the last import's end tells a screen reader; emptied when another import starts, so that
  // the same words are heard again.
  const [importNote, setImportNote] = useState("");
  const search = useBlockSearch();
  const [copyKey, copy] = useCopyKey();
  const tabButtons = useRef(new Map<TabKey, HTMLButtonElement>());

  const importDocument = useCallback(async () => {
    let started = false;
    try {
      const path = await openDialog({
        directory: false,
        filters: [{ name: "Files", extensions: ["jpg", "jpeg", "png", "pdf"] }],
      });
      if (path === null) return;
      started = true;
      setImportNote("");
      setImportsRunning((n) => n + 1);
      await invoke("import_document", { sourcePath: path });
      setImportNote("Document imported.");
      await loadDocuments();
    } catch (error) {
      console.error(error);
      setImportNote("Import failed: " + String(error));
      showMessage("Import failed: " + String(error));
    } finally {
      if (started) setImportsRunning((n) => n - 1);
    }
  }, [loadDocuments]);

  const deleteDocument = useCallback(
    async (id: number) => {
      try {
        if (!(await askConfirm("Are you sure you want to delete this document?"))) return;
        await invoke("delete_document", { id });
        await loadDocuments();
      } catch (error) {
        console.error("Failed to delete document", error);
      }
    },
    [loadDocuments],
  );

  const openDocument = useCallback((id: number) => {
    invoke("open_document_window", { id }).catch((error) =>
      console.error("Failed to open window", error),
    );
  }, []);

  const timeline = tab === "Travel" || tab === "Employment" || tab === "Residence";

  // The arrow keys, Home and End move between the tabs and choose the one they reach.
  const tabKey = (e: KeyboardEvent<HTMLButtonElement>, index: number) => {
    const moves: Record<string, number> = {
      ArrowRight: index + 1,
      ArrowLeft: index - 1,
      Home: 0,
      End: TABS.length - 1,
    };
    if (!(e.key in moves)) return;
    e.preventDefault();
    const next = TABS[(moves[e.key] + TABS.length) % TABS.length].key;
    setTab(next);
    tabButtons.current.get(next)?.focus();
  };

  return (
    <main className="p-8 pt-12">
      <div className="mx-auto max-w-4xl">
        <h1 className="text-center text-3xl font-bold">Quorvel Vault</h1>
        <div className="mt-6 flex flex-wrap justify-center border-b border-gray-200" role="tablist">
          {TABS.map(({ key, label, icon: Icon }, index) => {
            const chosen = key === tab;
            const chosenColour = key === "Settings" ? "border-slate-700 text-slate-800" : "border-blue-600 text-blue-600";
            return (
              <button
                key={key}
                ref={(el) => {
                  if (el) tabButtons.current.set(key, el);
                  else tabButtons.current.delete(key);
                }}
                id={`tab-${key}`}
                type="button"
                role="tab"
                aria-selected={chosen}
                aria-controls={`tabpanel-${key}`}
                tabIndex={chosen ? 0 : -1}
                onClick={() => setTab(key)}
                onKeyDown={(e) => tabKey(e, index)}
                className={`-mb-px flex items-center gap-2 border-b-2 px-4 py-3 text-sm font-medium transition-colors ${
                  chosen ? chosenColour : "border-transparent text-gray-500 hover:border-gray-300 hover:text-gray-700"
                }`}
              >
                <Icon className="h-4 w-4" aria-hidden="true" />
                {label}
              </button>
            );
          })}
        </div>
        {/* The chosen tab's panel, always this one element so that the timeline tabs share one
            view, and an empty hidden panel for every other tab, so that each tab's aria-controls
            names an element of the page. */}
        <div className="mt-8" role="tabpanel" id={`tabpanel-${tab}`} aria-labelledby={`tab-${tab}`}>
          {tab === "documents" ? (
            <DocumentsTab
              documents={documents}
              importing={importsRunning > 0}
              query={search.query}
              results={search.results}
              onQuery={search.setQuery}
              onImport={importDocument}
              onDelete={deleteDocument}
              onOpen={openDocument}
              copy={copy}
            />
          ) : timeline ? (
            <TimelineView category={tab} />
          ) : (
            <VaultTab />
          )}
        </div>
        {TABS.filter(({ key }) => key !== tab).map(({ key }) => (
          <div key={key} role="tabpanel" id={`tabpanel-${key}`} aria-labelledby={`tab-${key}`} hidden />
        ))}
      </div>
      <div role="status" aria-live="polite" className="sr-only" data-testid="import-status">
        {importNote}
      </div>
      <CopyToast visible={copyKey !== null} variant="window" />
    </main>
  );
}

