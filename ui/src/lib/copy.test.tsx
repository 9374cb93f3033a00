import { act, render, screen, fireEvent } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { useCopyKey } from "./copy";

function Probe() {
  const [key, copy] = useCopyKey();
  return (
    <>
      <button onClick={() => copy("first", 1)}>one</button>
      <button onClick={() => copy("second", 2)}>two</button>
      <output>{key === null ? "none" : String(key)}</output>
    </>
  );
}

describe("copyWithFeedback", () => {
  it("writes the text and ends the feedback 2 s after the first of quick copies", () => {
    vi.useFakeTimers();
    const writeText = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    render(<Probe />);

    fireEvent.click(screen.getByText("one"));
    expect(screen.getByRole("status")).toHaveTextContent("1");
    act(() => vi.advanceTimersByTime(1500));
    fireEvent.click(screen.getByText("two"));
    expect(screen.getByRole("status")).toHaveTextContent("2");
    act(() => vi.advanceTimersByTime(499));
    expect(screen.getByRole("status")).toHaveTextContent("2");
    act(() => vi.advanceTimersByTime(1));
    expect(screen.getByRole("status")).toHaveTextContent("none");
    expect(writeText.mock.calls).toEqual([["first"], ["second"]]);
  });

  it("drops the feedback timers of a view that goes away", () => {
    vi.useFakeTimers();
    Object.defineProperty(navigator, "clipboard", { value: undefined, configurable: true });
    const { unmount } = render(<Probe />);
    fireEvent.click(screen.getByText("one"));
    fireEvent.click(screen.getByText("two"));
    expect(vi.getTimerCount()).toBe(2);
    unmount();
    expect(vi.getTimerCount()).toBe(0);
  });

  it.each([
    ["a rejected write", () => ({ writeText: () => Promise.reject(new Error("denied")) })],
    ["no clipboard at all", () => undefined],
  ])("shows the feedback after %s", async (_, clipboard) => {
    Object.defineProperty(navigator, "clipboard", { value: clipboard(), configurable: true });
    render(<Probe />);
    fireEvent.click(screen.getByText("one"));
    expect(screen.getByRole("status")).toHaveTextContent("1");
  });
});
