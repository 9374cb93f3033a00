import { useState } from "react";
import { invoke } from "../lib/bridge";
import { askConfirm, openDialog } from "../lib/dialogs";

export const RESTORE_RELOAD_MS = 3000;

type Message = { kind: "ok" | "error"; text: string } | null;

/** Passwords are counted in characters, not UTF-16 units. */
function tooShort(password: string): boolean {
  return Array.from(password).length < 4;
}

export function VaultTab() {
  const [password, setPassword] = useState("");
  const [working, setWorking] = useState(false);
  const [message, setMessage] = useState<Message>(null);

  const exportBackup = async () => {
    if (tooShort(password)) {
      setMessage({ kind: "error", text: "Password must be at least 4 characters to safely encrypt the vault." });
      return;
    }
    setWorking(true);
    try {
      const destDir = await openDialog({ directory: true });
      if (destDir === null) return;
      const archive = await invoke<string>("export_backup", { password, destDir });
      setMessage({ kind: "ok", text: "Vault successfully exported to: " + archive });
    } catch (error) {
      setMessage({ kind: "error", text: String(error) });
    } finally {
      setWorking(false);
    }
  };

  const restoreBackup = async () => {
    if (tooShort(password)) {
      setMessage({ kind: "error", text: "Password required to decrypt the vault." });
      return;
    }
    const confirmed = await askConfirm(
      "WARNING: Importing a vault will OVERWRITE ALL EXISTING DATA on this device permanently. Are you absolutely certain you want to proceed?",
    ).catch((error) => {
      console.error(error);
      return false;
    });
    if (!confirmed) return;
    setWorking(true);
    try {
      const archivePath = await openDialog({
        directory: false,
        filters: [{ name: "Quorvel Vault", extensions: ["vault"] }],
      });
      if (archivePath === null) return;
      await invoke("import_backup", { archivePath, password });
      setMessage({
        kind: "ok",
        text: "Vault successfully imported! The application will now reload to apply the decrypted state.",
      });
      // Not cancelled when the tab is left: the reload happens all the same.
      setTimeout(() => window.location.reload(), RESTORE_RELOAD_MS);
    } catch (error) {
      setMessage({ kind: "error", text: String(error) });
    } finally {
      setWorking(false);
    }
  };

  const buttonBase =
    "flex-1 rounded-lg px-4 py-2.5 text-sm transition disabled:cursor-not-allowed disabled:opacity-50";

  return (
    <div className="mx-auto flex max-w-xl flex-col gap-8">
      <div>
        <h2 className="text-2xl font-bold">Vault Security</h2>
        <p className="mt-2 text-gray-600">
          Quorvel Vault data is fiercely encrypted to this specific machine's hardware key (KEK). To move your data to
          another computer, you must bind the underlying master key (DEK) inside a Migration Envelope (MEK) using a
          temporary transfer password.
        </p>
      </div>

      {message && (
        <div
          role={message.kind === "error" ? "alert" : "status"}
          data-kind={message.kind}
          className={`rounded-lg border p-4 text-sm font-medium ${
            message.kind === "ok"
              ? "border-green-300 bg-green-50 text-green-800"
              : "border-red-300 bg-red-50 text-red-800"
          }`}
        >
          {message.text}
        </div>
      )}

      <div className="rounded-xl border border-gray-200 bg-white p-6 shadow-sm">
        <label htmlFor="migration-password" className="block font-bold">
          Migration Password
        </label>
        <input
          id="migration-password"
          type="password"
          value={password}
          onChange={(e) => setPassword(e.target.value)}
          placeholder="Required for both Export and Import..."
          autoComplete="off"
          disabled={working}
          className="mt-2 w-full rounded-lg border border-gray-300 px-3 py-2 outline-none focus:ring-2 focus:ring-blue-500 disabled:bg-gray-100"
        />
        <p className="mt-3 rounded bg-orange-50 px-3 py-2 text-xs italic text-gray-500">
          Do not forget this password. Quorvel does not know it, nor does it touch our servers. It is the only
          mathematical way to decrypt the exported file.
        </p>
        <div className="mt-6 flex flex-col gap-3 border-t border-gray-100 pt-6 sm:flex-row">
          <button
            type="button"
            onClick={exportBackup}
            disabled={working}
            className={`${buttonBase} bg-blue-600 font-bold text-white hover:bg-blue-700`}
          >
            {working ? "Working..." : "Export Backup"}
          </button>
          <button
            type="button"
            onClick={restoreBackup}
            disabled={working}
            className={`${buttonBase} border border-gray-300 bg-white text-gray-800 hover:bg-gray-50`}
          >
            {working ? "Working..." : "Import Data Overwrite"}
          </button>
        </div>
      </div>
    </div>
  );
}
