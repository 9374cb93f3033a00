import { describe, expect, it } from "vitest";
import { pageImagePath, pageImagePaths, vaultImageUrl } from "./vault";

describe("vaultImageUrl", () => {
  it.each([
    ["/a/b.png", "vault://localhost/%2Fa%2Fb.png"],
    ["/Users/me/Library/doc 1/page_0.png", "vault://localhost/%2FUsers%2Fme%2FLibrary%2Fdoc%201%2Fpage_0.png"],
    ["/x/a-b_c.d!~*'().png", "vault://localhost/%2Fx%2Fa-b_c.d!~*'().png"],
    ["/x/?#&=+,;:@$%.png", "vault://localhost/%2Fx%2F%3F%23%26%3D%2B%2C%3B%3A%40%24%25.png"],
    ["/x/é€.png", "vault://localhost/%2Fx%2F%C3%A9%E2%82%AC.png"],
  ])("%s", (path, url) => {
    expect(vaultImageUrl(path)).toBe(url);
  });
});

describe("pageImagePaths", () => {
  it.each([
    ['["/d/p0.png","/d/p1.png"]', ["/d/p0.png", "/d/p1.png"]],
    ["[]", []],
    ["/legacy/scan.png", ["/legacy/scan.png"]],
    ["", [""]],
    // Valid JSON that is not a list is still a plain path.
    ["42", ["42"]],
    ['"/quoted.png"', ['"/quoted.png"']],
  ])("%s", (filePath, paths) => {
    expect(pageImagePaths(filePath)).toEqual(paths);
  });

  it.each([
    [["/p0", "/p1", "/p2"], 1, "/p1"],
    [["/p0", "/p1"], 5, "/p0"],
    [["/p0", ""], 1, "/p0"],
    [["/only"], 3, "/only"],
    [[], 0, ""],
  ])("page image of %j at %i is %j", (paths, page, expected) => {
    expect(pageImagePath(paths, page)).toBe(expected);
  });
});
