import { describe, expect, it } from "vitest";
import { routeFromHash } from "./route";

describe("routeFromHash", () => {
  it.each([
    ["", { view: "main" }],
    ["#", { view: "main" }],
    ["#/", { view: "main" }],
    ["#/tray", { view: "tray" }],
    ["#/tray/", { view: "main" }],
    ["#/Tray", { view: "main" }],
    ["#/document/42", { view: "document", id: 42 }],
    ["#/document/-3", { view: "document", id: null }],
    ["#/document/+3", { view: "document", id: null }],
    ["#/document/ 3", { view: "document", id: null }],
    ["#/document/007", { view: "document", id: 7 }],
    ["#/document/12abc", { view: "document", id: 12 }],
    ["#/document/", { view: "document", id: null }],
    ["#/document/abc", { view: "document", id: null }],
    ["#/document/1/9", { view: "document", id: 9 }],
    ["#/documents/4", { view: "main" }],
  ])("%j", (hash, route) => {
    expect(routeFromHash(hash)).toEqual(route);
  });
});
