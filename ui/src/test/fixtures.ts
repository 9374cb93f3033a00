import type { DocumentBlockRecord, DocumentRecord, SearchResult } from "../lib/types";

export function doc(id: number, filename = `doc_${id}.png`, pages = [`/data/documents/d${id}/page_0.png`]): DocumentRecord {
  return { id, filename, file_path: JSON.stringify(pages), imported_at: "2024-05-02 09:14:27" };
}

export function block(id: number, fields: Partial<DocumentBlockRecord> = {}): DocumentBlockRecord {
  return {
    id,
    document_id: 1,
    text: `text ${id}`,
    box_coords: "[[100,50],[300,50],[300,150],[100,150]]",
    confidence: 0.9,
    tag: null,
    page: 0,
    ...fields,
  };
}

export function result(b: DocumentBlockRecord, d: DocumentRecord = doc(b.document_id)): SearchResult {
  return { block: b, document: d };
}
