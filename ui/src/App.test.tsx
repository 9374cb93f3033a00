import { act, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { App } from "./App";
import { routeFromHash } from "./lib/route";
import { stubBridge } from "./test/bridgeStub";

describe("App route switch", () => {
  it.each([
    ["", "Quorvel Vault", ["get_documents"]],
    ["#/tray/", "Quorvel Vault", ["get_documents"]],
    ["#/tray", "Open Full App", []],
    ["#/document/", "Loading document data...", []],
    ["#/document/42", "Loading document data...", ["get_documents", "get_document_blocks"]],
  ])("%j shows %j and loads %j", async (hash, text, commands) => {
    const bridge = stubBridge({ get_documents: [], get_document_blocks: [] });
    render(<App route={routeFromHash(hash)} />);
    await act(async () => {});
    expect(screen.getByText(text)).toBeInTheDocument();
    expect(bridge.calls.map((c) => c.cmd)).toEqual(commands);
  });
});
