// The connector's JSON API, as the page uses it.

export interface Status {
  connected?: boolean;
  message?: string;
  token?: string;
  logLevel?: string;
  connectorType?: string;
  connectorVersion?: string;
  queuedFiles?: number;
  totalFiles?: number;
  currentFile?: string;
  netInterface?: string;
}

export interface NetworkInfo {
  name: string;
  ip: string;
}

export async function getJson<T>(path: string): Promise<T> {
  const res = await fetch(path, { cache: 'no-store' });
  if (!res.ok) throw new Error(`${res.status} ${res.statusText}`);
  return (await res.json()) as T;
}

// The server refuses with a plain-text message; a JSON object with "message" is read too.
function refusalText(body: string, fallback: string): string {
  try {
    const parsed = JSON.parse(body);
    if (parsed && typeof parsed.message === 'string' && parsed.message) return parsed.message;
  } catch {
    const text = body.trim();
    if (text) return text;
  }
  return fallback;
}

export async function postJson(path: string, body: unknown, fallback: string): Promise<void> {
  const res = await fetch(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  const text = await res.text();
  if (!res.ok) throw new Error(refusalText(text, fallback));
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    throw new Error('Unexpected response from server.');
  }
  if (!parsed || (parsed as { status?: unknown }).status !== 'success') {
    throw new Error('Unexpected response from server.');
  }
}

export function uploadedPercent(queued: number, total: number): number {
  if (total === 0) return 100;
  return Math.round(((total - queued) / total) * 100);
}

export const EMAIL_PATTERN = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

export function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}
