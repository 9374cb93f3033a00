import { act, renderHook, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { stubBridge } from "../test/bridgeStub";
import { useCommandList } from "./commandList";

describe("useCommandList", () => {
  it("loads once at mount and again on each reload", async () => {
    let answer = ["a"];
    const bridge = stubBridge({ get_things: () => answer });
    const { result } = renderHook(() => useCommandList<string>("get_things", "Failed to load things"));
    await waitFor(() => expect(result.current[0]).toEqual(["a"]));
    expect(bridge.callsOf("get_things")).toHaveLength(1);

    answer = ["a", "b"];
    await act(() => result.current[1]());
    expect(result.current[0]).toEqual(["a", "b"]);
    expect(bridge.callsOf("get_things")).toHaveLength(2);
  });

  it("logs a failed reload under its message and keeps the list it had", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    let fail = false;
    stubBridge({ get_things: () => (fail ? Promise.reject("database is locked") : ["kept"]) });
    const { result } = renderHook(() => useCommandList<string>("get_things", "Failed to load things"));
    await waitFor(() => expect(result.current[0]).toEqual(["kept"]));

    fail = true;
    await act(() => result.current[1]());
    expect(error).toHaveBeenCalledWith("Failed to load things", "database is locked");
    expect(result.current[0]).toEqual(["kept"]);
    error.mockRestore();
  });
});
