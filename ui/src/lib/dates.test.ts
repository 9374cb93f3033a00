import { describe, expect, it } from "vitest";
import { dateVariants } from "./dates";

describe("dateVariants", () => {
  it.each([
    ["day, month name, year", "DOB 12 MAR 1985", ["1985-03-12", "03/12/1985", "12/03/1985"]],
    ["month name, day, year with a comma", "Jan 5, 2020", ["2020-01-05", "01/05/2020", "05/01/2020"]],
    ["month names in any case", "9 dec 2001", ["2001-12-09", "12/09/2001", "09/12/2001"]],
    ["no blanks around the month name", "3Feb1999", ["1999-02-03", "02/03/1999", "03/02/1999"]],
    ["day first when the first number is over 12", "13/05/2020", ["2020-05-13", "05/13/2020", "13/05/2020"]],
    ["month first otherwise", "05/13/2020", ["2020-05-13", "05/13/2020", "13/05/2020"]],
    ["both numbers at most 12 read month first", "04/07/2020", ["2020-04-07", "04/07/2020", "07/04/2020"]],
    ["no test of the day against the month", "31/02/2020", ["2020-02-31", "02/31/2020", "31/02/2020"]],
    ["mixed separators, year first", "2020.7-4", ["2020-07-04", "07/04/2020", "04/07/2020"]],
    ["year first with dots", "2020.7.4", ["2020-07-04", "07/04/2020", "04/07/2020"]],
    ["an unknown month name gives way to later forms", "12 abc 2020 2021-3-9", ["2021-03-09", "03/09/2021", "09/03/2021"]],
    ["the year as a number, leading zeros dropped", "0999-01-02", ["999-01-02", "01/02/999", "02/01/999"]],
    ["found inside other text", "Expires on 2027-08-15 at midnight", ["2027-08-15", "08/15/2027", "15/08/2027"]],
  ])("%s: %s", (_, text, expected) => {
    expect(dateVariants(text)).toEqual(expected);
  });

  it.each([
    ["both numbers over 12", "13/13/2020"],
    ["a full month name", "5 January 2020"],
    ["an abbreviation with a full stop", "Jan. 5 2020"],
    ["day 0", "0 MAR 2020"],
    ["day 32", "32 MAR 2020"],
    ["month 0, year first", "2020-00-10"],
    ["no date at all", "PASSPORT QK4471902"],
    ["empty text", ""],
  ])("nothing for %s: %s", (_, text) => {
    expect(dateVariants(text)).toBeNull();
  });

  it("only the first occurrence of a form counts", () => {
    // The first day-month-year form is invalid (day 40); the second one of
    // the same form is not looked at, so the year-first form wins.
    expect(dateVariants("40 MAR 2020, 5 APR 2021, 2019-1-2")?.[0]).toBe("2019-01-02");
  });
});
