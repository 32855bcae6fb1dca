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

// The show's health, as "/api/health" gives it.
export interface Health {
  takenAt: string;
  nowPlaying: {
    platform: string;
    show: string;
    sequence: string;
    song: string;
    title: string;
    mediaHash: string;
    state: string;
    position: number | null;
    duration: number | null;
    source: string;
    next: string;
  };
  timecode: {
    heard: boolean;
    lastPacketAgeSeconds: number | null;
    frameType: string | null;
    position: number;
    packetsTotal: number;
    packetsLastMinute: number;
    intervalsMs: number[];
    rate: number | null;
    jumpsForward: number;
    jumpsBackward: number;
    duplicates: number;
    stalls: number;
    stalled: boolean;
  };
  cloud: {
    connected: boolean;
    connectedForSeconds: number | null;
    reconnectsLastHour: number;
    reconnectsLastDay: number;
    lastClose: { code: number; reason: string; ageSeconds: number | null } | null;
    disReceived: number;
    queueDepth: number;
    queueHighWater: number;
    dropped: number;
    timeServerRoundTripMs: number | null;
    skewMs: number | null;
    skewJitterMs: number | null;
    lastSkewSentMs: number | null;
    filesRequested: number;
    filesStreamed: number;
  };
  catalogue: {
    known: boolean;
    currentShowOnly: boolean;
    songs: number;
    missingAudio: string[];
    noHash: string[];
    toHash: number;
  };
  machine: {
    volumes: { folder: string; volume: string; freeBytes: number | null }[];
    logFolderBytes: number | null;
    residentBytes: number | null;
    uptimeSeconds: number;
  };
  events: { time: string; kind: string; text: string }[];
  warnings: string[];
}

// "3:07" for 187 seconds; "1:02:03" past an hour.
export function clockText(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const rest = String(s % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${rest}` : `${m}:${rest}`;
}

// "12 s", "4 min", "3 h 5 min", "2 d 4 h".
export function spanText(seconds: number): string {
  const s = Math.max(0, Math.round(seconds));
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min`;
  if (s < 86400) return `${Math.floor(s / 3600)} h ${Math.floor((s % 3600) / 60)} min`;
  return `${Math.floor(s / 86400)} d ${Math.floor((s % 86400) / 3600)} h`;
}

export function bytesText(bytes: number | null): string {
  if (bytes === null) return '—';
  const mb = bytes / (1024 * 1024);
  return mb < 1024 ? `${Math.floor(mb)} MB` : `${(mb / 1024).toFixed(1)} GB`;
}
