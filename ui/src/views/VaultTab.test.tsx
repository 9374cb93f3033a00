import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { VaultTab } from "./VaultTab";
import { deferred, stubBridge } from "../test/bridgeStub";

const RESTORE_QUESTION =
  "WARNING: Importing a vault will OVERWRITE ALL EXISTING DATA on this device permanently. Are you absolutely certain you want to proceed?";

const passwordField = () => screen.getByPlaceholderText("Required for both Export and Import...");
const typePassword = (value: string) => fireEvent.change(passwordField(), { target: { value } });
const exportButton = () => screen.getByRole("button", { name: /Export Backup|Working/ });
const restoreButton = () => screen.getByRole("button", { name: /Import Data Overwrite|Working/ });

function confirmAnswer(answer: boolean) {
  return vi.spyOn(window, "confirm").mockReturnValue(Promise.resolve(answer) as unknown as boolean);
}

describe("Vault tab: password checks", () => {
  it("starts with its texts, an empty password and no message", () => {
    stubBridge({});
    render(<VaultTab />);
    expect(
      screen.getByText(
        "Quorvel Vault data is fiercely encrypted to this specific machine's hardware key (KEK). To move your data to another computer, you must bind the underlying master key (DEK) inside a Migration Envelope (MEK) using a temporary transfer password.",
      ),
    ).toBeInTheDocument();
    expect(
      screen.getByText(
        "Do not forget this password. Quorvel does not know it, nor does it touch our servers. It is the only mathematical way to decrypt the exported file.",
      ),
    ).toBeInTheDocument();
    expect(passwordField()).toHaveValue("");
    expect(passwordField()).toHaveAttribute("type", "password");
    expect(screen.queryByRole("alert")).not.toBeInTheDocument();
  });


  it.each([
    ["export", "", exportButton, "Password must be at least 4 characters to safely encrypt the vault."],
    ["export", "abc", exportButton, "Password must be at least 4 characters to safely encrypt the vault."],
    ["restore", "", restoreButton, "Password required to decrypt the vault."],
    ["restore", "a", restoreButton, "Password required to decrypt the vault."],
    ["restore", "abc", restoreButton, "Password required to decrypt the vault."],
  ])("%s with %j: red message, no question and no dialog", async (_, password, button, message) => {
    const confirm = confirmAnswer(true);
    const bridge = stubBridge({});
    render(<VaultTab />);
    typePassword(password);
    fireEvent.click(button());
    expect(await screen.findByRole("alert")).toHaveTextContent(message);
    expect(screen.getByRole("alert")).toHaveAttribute("data-kind", "error");
    expect(confirm).not.toHaveBeenCalled();
    expect(bridge.calls).toEqual([]);
  });
});

describe("Vault tab: export", () => {
  it("sends a password of four spaces as typed and reports the archive path", async () => {
    const bridge = stubBridge({
      "plugin:dialog|open": ["/backups", "/elsewhere"],
      export_backup: "/backups/quorvel-backup-1717000000.vault",
    });
    render(<VaultTab />);
    typePassword("    ");
    fireEvent.click(exportButton());
    expect(await screen.findByRole("status")).toHaveTextContent(
      "Vault successfully exported to: /backups/quorvel-backup-1717000000.vault",
    );
    expect(bridge.callsOf("plugin:dialog|open")).toEqual([{ options: { multiple: false, directory: true } }]);
    expect(bridge.callsOf("export_backup")).toEqual([{ password: "    ", destDir: "/backups" }]);
    expect(passwordField()).toHaveValue("    ");
  });

  it("disables the field and both buttons while it runs", async () => {
    const pending = deferred();
    stubBridge({ "plugin:dialog|open": "/backups", export_backup: () => pending.promise });
    render(<VaultTab />);
    typePassword("hunter22");
    fireEvent.click(exportButton());
    await waitFor(() => expect(screen.getAllByRole("button", { name: "Working..." })).toHaveLength(2));
    screen.getAllByRole("button").forEach((b) => expect(b).toBeDisabled());
    expect(passwordField()).toBeDisabled();
    await act(async () => pending.reject("Failed to create backup file: Permission denied (os error 13)"));
    expect(screen.getByRole("alert")).toHaveTextContent("Failed to create backup file: Permission denied (os error 13)");
    expect(exportButton()).toHaveTextContent("Export Backup");
    expect(exportButton()).toBeEnabled();
  });

  it("keeps an earlier error when the folder dialog is cancelled", async () => {
    const bridge = stubBridge({ "plugin:dialog|open": null });
    render(<VaultTab />);
    typePassword("abc");
    fireEvent.click(exportButton());
    await screen.findByRole("alert");
    typePassword("abcd");
    fireEvent.click(exportButton());
    await waitFor(() => expect(bridge.callsOf("plugin:dialog|open")).toHaveLength(1));
    await waitFor(() => expect(exportButton()).toBeEnabled());
    expect(screen.getByRole("alert")).toHaveTextContent("Password must be at least 4 characters");
    expect(bridge.callsOf("export_backup")).toEqual([]);
  });
});

describe("Vault tab: restore", () => {
  it("asks first, and a no leaves everything as it was", async () => {
    const confirm = confirmAnswer(false);
    const bridge = stubBridge({});
    render(<VaultTab />);
    typePassword("abc");
    fireEvent.click(restoreButton());
    await screen.findByRole("alert");
    typePassword("long enough");
    fireEvent.click(restoreButton());
    await waitFor(() => expect(confirm).toHaveBeenCalledWith(RESTORE_QUESTION));
    await act(async () => {});
    expect(bridge.calls).toEqual([]);
    expect(screen.getByRole("alert")).toHaveTextContent("Password required to decrypt the vault.");
  });

  it("shows the command's error unchanged", async () => {
    confirmAnswer(true);
    stubBridge({
      "plugin:dialog|open": "/b/x.vault",
      import_backup: () => Promise.reject("Invalid Migration Password"),
    });
    render(<VaultTab />);
    typePassword("wrong pass");
    fireEvent.click(restoreButton());
    expect(await screen.findByRole("alert")).toHaveTextContent(/^Invalid Migration Password$/);
  });

  it("restores the chosen archive and reloads the page 3 s later", async () => {
    vi.useFakeTimers();
    confirmAnswer(true);
    const reload = vi.fn();
    const location = window.location;
    Object.defineProperty(window, "location", { value: { ...location, reload }, configurable: true });
    try {
      const bridge = stubBridge({ "plugin:dialog|open": "/b/quorvel-backup-1.vault", import_backup: null });
      const { unmount } = render(<VaultTab />);
      typePassword("correct horse");
      fireEvent.click(restoreButton());
      await act(async () => {});
      expect(bridge.callsOf("plugin:dialog|open")).toEqual([
        {
          options: {
            multiple: false,
            directory: false,
            filters: [{ name: "Quorvel Vault", extensions: ["vault"] }],
          },
        },
      ]);
      expect(bridge.callsOf("import_backup")).toEqual([
        { archivePath: "/b/quorvel-backup-1.vault", password: "correct horse" },
      ]);
      expect(screen.getByRole("status")).toHaveTextContent(
        "Vault successfully imported! The application will now reload to apply the decrypted state.",
      );
      expect(restoreButton()).toBeEnabled();
      // Leaving the tab does not stop the reload.
      unmount();
      act(() => vi.advanceTimersByTime(2999));
      expect(reload).not.toHaveBeenCalled();
      act(() => vi.advanceTimersByTime(1));
      expect(reload).toHaveBeenCalledTimes(1);
    } finally {
      Object.defineProperty(window, "location", { value: location, configurable: true });
    }
  });
});
