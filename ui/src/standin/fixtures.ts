// Sample vault content for working on the page without the native shell.
// Page images are drawn as SVG; every text line becomes one block whose
// outline is the line's box on the drawing.
import type { DocumentBlockRecord, DocumentRecord, TimelineRecord } from "../lib/types";

interface Line {
  x: number;
  y: number;
  size: number;
  text: string;
  tag?: string | null;
  weight?: number;
  colour?: string;
  confidence?: number;
  /** Drawn only: no block is recognised for it. */
  art?: boolean;
}

interface PageDrawing {
  width: number;
  height: number;
  background: string;
  decoration: string;
  lines: Line[];
}

const textWidth = (line: Line) => Math.round(line.text.length * line.size * 0.6);

function drawPage(page: PageDrawing): string {
  const texts = page.lines
    .map(
      (l) =>
        `<text x="${l.x}" y="${l.y}" font-family="DejaVu Sans Mono, monospace" font-size="${l.size}" font-weight="${
          l.weight ?? 400
        }" fill="${l.colour ?? "#1f2937"}">${l.text.replace(/&/g, "&amp;").replace(/</g, "&lt;")}</text>`,
    )
    .join("");
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${page.width}" height="${page.height}" viewBox="0 0 ${page.width} ${page.height}"><rect width="100%" height="100%" fill="${page.background}"/>${page.decoration}${texts}</svg>`;
}

const passportPage: PageDrawing = {
  width: 1000,
  height: 680,
  background: "#eef2f7",
  decoration:
    '<rect x="20" y="20" width="960" height="640" rx="28" fill="#f8fafc" stroke="#94a3b8" stroke-width="3"/>' +
    '<rect x="60" y="150" width="230" height="290" rx="12" fill="#cbd5e1"/>' +
    '<circle cx="175" cy="255" r="62" fill="#94a3b8"/><rect x="95" y="330" width="160" height="110" rx="60" fill="#94a3b8"/>' +
    '<rect x="20" y="540" width="960" height="120" fill="#e2e8f0"/>',
  lines: [
    { x: 60, y: 100, size: 40, text: "REPUBLIC OF AVERLAND", weight: 700, colour: "#1e3a8a", tag: null, confidence: 0.99 },
    { x: 330, y: 175, size: 18, text: "Surname", colour: "#64748b", art: true },
    { x: 330, y: 210, size: 30, text: "MORGAN", tag: "surname", confidence: 0.97 },
    { x: 330, y: 255, size: 18, text: "Given names", colour: "#64748b", art: true },
    { x: 330, y: 290, size: 30, text: "ELLIS JANE", tag: "given names", confidence: 0.95 },
    { x: 330, y: 335, size: 18, text: "Date of birth", colour: "#64748b", art: true },
    { x: 330, y: 370, size: 30, text: "DOB 12 MAR 1985", tag: "dob", confidence: 0.93 },
    { x: 660, y: 175, size: 18, text: "Passport No.", colour: "#64748b", art: true },
    { x: 660, y: 210, size: 30, text: "QK4471902", tag: "passport, dln", confidence: 0.91 },
    { x: 660, y: 335, size: 18, text: "Date of issue", colour: "#64748b", art: true },
    { x: 660, y: 370, size: 28, text: "04 JUN 2019", tag: "iss", confidence: 0.88 },
    { x: 330, y: 415, size: 18, text: "Date of expiry", colour: "#64748b", art: true },
    { x: 330, y: 450, size: 28, text: "Jun 3, 2029", tag: "Expiry Date", confidence: 0.9 },
    { x: 50, y: 590, size: 26, text: "P<AVLMORGAN<<ELLIS<JANE<<<<<<<<<<<<<", tag: null, confidence: 0.72 },
    { x: 50, y: 630, size: 26, text: "QK44719020AVL8503124F2906037<<<<<<<", tag: null, confidence: 0 },
  ],
};

const leasePage = (n: number, lines: Line[]): PageDrawing => ({
  width: 850,
  height: 1100,
  background: "#ffffff",
  decoration: `<rect x="0" y="0" width="850" height="12" fill="#0f766e"/><text x="760" y="1060" font-family="DejaVu Sans, sans-serif" font-size="18" fill="#94a3b8">${n} / 3</text>`,
  lines,
});

const leasePages: PageDrawing[] = [
  leasePage(1, [
    { x: 70, y: 110, size: 34, text: "RESIDENTIAL LEASE AGREEMENT", weight: 700, tag: "title", confidence: 0.98 },
    { x: 70, y: 190, size: 20, text: "Landlord: Harbourline Properties Ltd.", tag: "landlord", confidence: 0.94 },
    { x: 70, y: 240, size: 20, text: "Tenant: Ellis Jane Morgan", tag: "tenant", confidence: 0.96 },
    { x: 70, y: 290, size: 20, text: "Premises: 42 Quayside Row, Flat 3", tag: "address", confidence: 0.89 },
    { x: 70, y: 340, size: 20, text: "Lease start date: 2021-09-01", tag: "start date", confidence: 0.92 },
    { x: 70, y: 390, size: 20, text: "Monthly rent: 1,250.00", tag: "rent", confidence: 0.9 },
  ]),
  leasePage(2, [
    { x: 70, y: 110, size: 26, text: "2. Deposit and payments", weight: 700, confidence: 0.97 },
    { x: 70, y: 170, size: 20, text: "A deposit of 2,500.00 is held in trust.", confidence: 0.85 },
    { x: 70, y: 220, size: 20, text: "Rent is due on the first day of each month.", confidence: 0.87 },
  ]),
  leasePage(3, [
    { x: 70, y: 110, size: 26, text: "3. Signatures", weight: 700, confidence: 0.97 },
    { x: 70, y: 200, size: 20, text: "Signed on 14/08/2021", tag: "signature date", confidence: 0.83 },
  ]),
];

const licencePage: PageDrawing = {
  width: 900,
  height: 570,
  background: "#fdf2f8",
  decoration:
    '<rect x="15" y="15" width="870" height="540" rx="24" fill="#fff7ed" stroke="#fb923c" stroke-width="3"/>' +
    '<rect x="50" y="130" width="200" height="250" rx="10" fill="#fed7aa"/>',
  lines: [
    { x: 50, y: 90, size: 34, text: "DRIVER LICENCE", weight: 700, colour: "#9a3412", confidence: 0.99 },
    { x: 290, y: 160, size: 24, text: "DLN M4821-77310-85312", tag: "dln", confidence: 0.94 },
    { x: 290, y: 220, size: 24, text: "MORGAN, ELLIS JANE", tag: "name", confidence: 0.95 },
    { x: 290, y: 280, size: 24, text: "Expires 2027.8.15", tag: "exp", confidence: 0.91 },
    { x: 290, y: 340, size: 20, text: "42 QUAYSIDE ROW, PORTLEIGH", tag: "address", confidence: 0.86 },
  ],
};

interface FixtureDocument {
  filename: string;
  imported_at: string;
  pages: PageDrawing[];
  /** Rows converted from the older store hold one plain path. */
  plainPath?: boolean;
}

const FIXTURE_DOCUMENTS: FixtureDocument[] = [
  { filename: "passport_scan.jpg", imported_at: "2024-05-02 09:14:27", pages: [passportPage] },
  { filename: "lease_agreement_2021.pdf", imported_at: "2024-04-18 17:03:55", pages: leasePages },
  { filename: "driver_licence.png", imported_at: "2024-03-30 11:41:09", pages: [licencePage], plainPath: true },
];

const DATA_DIR = "/home/ellis/.local/share/app.quorvel.vault/documents";

export interface StandInData {
  documents: DocumentRecord[];
  blocks: DocumentBlockRecord[];
  images: Map<string, string>;
  timeline: TimelineRecord[];
}

function box(line: Line): string {
  const pad = 6;
  const left = line.x - pad;
  const right = line.x + textWidth(line) + pad;
  const top = Math.round(line.y - line.size * 0.85) - pad;
  const bottom = Math.round(line.y + line.size * 0.2) + pad;
  return JSON.stringify([
    [left, top],
    [right, top],
    [right, bottom],
    [left, bottom],
  ]);
}

export function addDocument(data: StandInData, fixture: FixtureDocument, id: number): DocumentRecord {
  const folder = `${DATA_DIR}/${id.toString(16).padStart(8, "0")}-7c1e-4b8a-9d2f-standin`;
  const paths = fixture.pages.map((_, i) => (fixture.plainPath ? `${DATA_DIR}/legacy_${id}.png` : `${folder}/page_${i}.png`));
  fixture.pages.forEach((page, i) => data.images.set(paths[i], drawPage(page)));
  const record: DocumentRecord = {
    id,
    filename: fixture.filename,
    file_path: fixture.plainPath ? paths[0] : JSON.stringify(paths),
    imported_at: fixture.imported_at,
  };
  data.documents.push(record);
  fixture.pages.forEach((page, pageIndex) => {
    for (const line of page.lines) {
      if (line.art) continue;
      data.blocks.push({
        id: data.blocks.length + 1,
        document_id: id,
        text: line.text,
        box_coords: box(line),
        confidence: line.confidence ?? 0.9,
        tag: line.tag ?? null,
        page: pageIndex,
      });
    }
  });
  return record;
}

/** A fresh import: a one-page receipt named after the chosen file. */
export function receiptFixture(filename: string, importedAt: string): FixtureDocument {
  return {
    filename,
    imported_at: importedAt,
    pages: [
      {
        width: 600,
        height: 800,
        background: "#ffffff",
        decoration: '<rect x="0" y="0" width="600" height="10" fill="#6366f1"/>',
        lines: [
          { x: 60, y: 100, size: 30, text: "RECEIPT", weight: 700, confidence: 0.99 },
          { x: 60, y: 170, size: 20, text: "Date: 2024-06-11", tag: "date", confidence: 0.93 },
          { x: 60, y: 220, size: 20, text: "Total: 86.40", tag: "total", confidence: 0.9 },
        ],
      },
    ],
  };
}

export function createStandInData(): StandInData {
  const data: StandInData = { documents: [], blocks: [], images: new Map(), timeline: [] };
  FIXTURE_DOCUMENTS.forEach((fixture, i) => addDocument(data, fixture, i + 1));
  data.timeline = [
    { category: "Travel", id: 1, start_date: "2024-02-10", end_date: "2024-02-24", country: "Japan", city: "Kyoto", purpose: "Vacation" },
    { category: "Travel", id: 2, start_date: "2023-07-01", end_date: "2023-07-09", country: "Portugal", city: "", purpose: "Conference" },
    { category: "Employment", id: 1, start_date: "2021-10-04", end_date: "", employer: "Northwind Analytics", job_title: "Senior Data Engineer", description: "Built the ingestion pipeline.\nLed a team of four." },
    { category: "Employment", id: 2, start_date: "2017-01-09", end_date: "2021-09-30", employer: "Harbourline Properties", job_title: "Systems Administrator", description: null },
    { category: "Residence", id: 1, start_date: "2021-09-01", end_date: null, address: "42 Quayside Row, Flat 3", city: "Portleigh", state: "PL", zip_code: "40112", country: "Averland" },
    { category: "Residence", id: 2, start_date: "2015-06-01", end_date: "2021-08-31", address: "", city: "Eastmoor", state: "EM", zip_code: "40871", country: "Averland" },
  ];
  return data;
}
