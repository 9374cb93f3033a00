import { describe, expect, it } from "vitest";
import { isDateTag, joinTags, splitTags } from "./tags";

describe("splitTags", () => {
  it.each([
    [null, []],
    ["", []],
    ["dob", ["dob"]],
    ["a, b", ["a", "b"]],
    ["  a ,b,, ,c  ", ["a", "b", "c"]],
    [",,,", []],
    ["Passport, passport", ["Passport", "passport"]],
    ["first name,  last  name", ["first name", "last  name"]],
  ])("%j gives %j", (text, tags) => {
    expect(splitTags(text)).toEqual(tags);
  });
});

describe("joinTags", () => {
  it.each([
    [[], ""],
    [["a"], "a"],
    [["a", "B", "c d"], "a, B, c d"],
  ])("%j gives %j", (tags, text) => {
    expect(joinTags(tags)).toBe(text);
  });

  it("round-trips the tags that splitTags yields", () => {
    expect(splitTags(joinTags(splitTags(" x ,y,,z ")))).toEqual(["x", "y", "z"]);
  });
});

describe("isDateTag", () => {
  it.each([
    ["DOB", true],
    ["dob", true],
    ["Expiry Date", true],
    ["update", true],
    ["EXP", true],
    ["Iss", true],
    ["dates, other", true],
    ["dob, passport", false],
    ["exp ", false],
    ["expiry", false],
    ["issue", false],
    ["", false],
    [null, false],
  ])("%j is %s", (tag, expected) => {
    expect(isDateTag(tag)).toBe(expected);
  });
});
