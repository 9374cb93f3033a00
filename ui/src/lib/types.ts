export interface DocumentRecord {
  id: number;
  filename: string;
  /** JSON array of page-image paths (one plain path for converted rows). */
  file_path: string;
  imported_at: string;
}

export interface DocumentBlockRecord {
  id: number;
  document_id: number;
  text: string;
  /** JSON array of [x, y] points in page-image pixels. */
  box_coords: string;
  confidence: number;
  tag: string | null;
  page: number;
}

export interface SearchResult {
  block: DocumentBlockRecord;
  document: DocumentRecord;
}

export type Category = "Travel" | "Employment" | "Residence";

export const CATEGORIES: Category[] = ["Travel", "Employment", "Residence"];

/** A timeline record as it crosses the bridge; fields follow its category. */
export interface TimelineRecord {
  category: Category;
  id?: number | null;
  start_date?: string | null;
  end_date?: string | null;
  country?: string | null;
  city?: string | null;
  purpose?: string | null;
  employer?: string | null;
  job_title?: string | null;
  description?: string | null;
  address?: string | null;
  state?: string | null;
  zip_code?: string | null;
}

export type TimelineField = Exclude<keyof TimelineRecord, "category" | "id">;
