const MONTHS: Record<string, number> = {
  jan: 1, feb: 2, mar: 3, apr: 4, may: 5, jun: 6,
  jul: 7, aug: 8, sep: 9, oct: 10, nov: 11, dec: 12,
};

const SEP = "[/.-]";

// Tried in this order; each finds only its first occurrence anywhere in the text.
const FORMS: { pattern: RegExp; read: (m: RegExpExecArray) => [number, number, number] | null }[] = [
  {
    // day, month name, year
    pattern: /(\d{1,2})\s*([A-Za-z]{3})\s*(\d{4})/,
    read: (m) => {
      const month = MONTHS[m[2].toLowerCase()];
      return month ? [Number(m[3]), month, Number(m[1])] : null;
    },
  },
  {
    // month name, day, year
    pattern: /([A-Za-z]{3})\s*(\d{1,2})\s*(\d{4})/,
    read: (m) => {
      const month = MONTHS[m[1].toLowerCase()];
      return month ? [Number(m[3]), month, Number(m[2])] : null;
    },
  },
  {
    // month and day (or day and month), year last
    pattern: new RegExp(`(\\d{1,2})${SEP}(\\d{1,2})${SEP}(\\d{4})`),
    read: (m) => {
      const first = Number(m[1]);
      const second = Number(m[2]);
      const dayFirst = first > 12 && second <= 12;
      return [Number(m[3]), dayFirst ? second : first, dayFirst ? first : second];
    },
  },
  {
    // year first
    pattern: new RegExp(`(\\d{4})${SEP}(\\d{1,2})${SEP}(\\d{1,2})`),
    read: (m) => [Number(m[1]), Number(m[2]), Number(m[3])],
  },
];

const pad = (n: number) => String(n).padStart(2, "0");

/**
 * The three written forms of the date found in a block's text: ISO-like,
 * month first and day first. Null when no form holds a valid date.
 */
export function dateVariants(text: string): [string, string, string] | null {
  const clean = text.trim().replace(/,/g, "");
  for (const form of FORMS) {
    const match = form.pattern.exec(clean);
    if (!match) continue;
    const ymd = form.read(match);
    if (!ymd) continue;
    const [year, month, day] = ymd;
    if (month < 1 || month > 12 || day < 1 || day > 31) continue;
    const mm = pad(month);
    const dd = pad(day);
    return [`${year}-${mm}-${dd}`, `${mm}/${dd}/${year}`, `${dd}/${mm}/${year}`];
  }
  return null;
}
