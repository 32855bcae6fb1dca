import { Fragment } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { bytesText, clockText, getJson, spanText, type Health } from './api';

// A poll rather than server-sent events: the page's server answers short requests on its own
// low-priority threads, and a held-open stream per page would tie one up for as long as the page
// stays open. One small request a second also recovers by itself when the connector restarts.
const HEALTH_POLL_MS = 1000;
const EVENTS_SHOWN = 12;

function fixed(v: number | null, digits: number, unit = ''): string {
  return v === null ? '—' : `${v.toFixed(digits)}${unit}`;
}

// The longest interval between packets in each of the last 60 seconds, as a line; seconds without
// packets leave a gap.
function Sparkline({ values }: { values: number[] }) {
  const width = 240;
  const height = 40;
  const top = Math.max(100, ...values);
  const step = width / Math.max(1, values.length - 1);
  const segments: string[] = [];
  let current = '';
  values.forEach((v, i) => {
    if (v <= 0) {
      if (current) segments.push(current);
      current = '';
      return;
    }
    const x = (i * step).toFixed(1);
    const y = (height - 2 - (v / top) * (height - 4)).toFixed(1);
    current += `${current ? ' L' : 'M'}${x},${y}`;
  });
  if (current) segments.push(current);
  const last = [...values].reverse().find((v) => v > 0);
  return (
    <figure class="spark" data-testid="interval-sparkline">
      <svg viewBox={`0 0 ${width} ${height}`} preserveAspectRatio="none" role="img"
        aria-label="Longest interval between timecode packets, each second of the last minute">
        {segments.map((d, i) => (
          <path key={i} d={d} />
        ))}
      </svg>
      <figcaption class="muted">
        Packet intervals, last minute · peak {Math.round(top)} ms{last !== undefined ? ` · now ${Math.round(last)} ms` : ''}
      </figcaption>
    </figure>
  );
}

function stateLabel(state: string): string {
  if (state === 'playing') return 'Playing';
  if (state === 'waiting for timecode') return 'Waiting for timecode';
  return 'Stopped';
}

export function ShowPanel() {
  const [health, setHealth] = useState<Health | null>(null);
  const [failed, setFailed] = useState(false);
  const inFlight = useRef(false);

  useEffect(() => {
    let alive = true;
    const poll = async () => {
      // A slow answer is not asked for twice, and a hidden page asks for nothing.
      if (inFlight.current || document.hidden) return;
      inFlight.current = true;
      try {
        const h = await getJson<Health>('/api/health');
        if (alive) {
          setHealth(h);
          setFailed(false);
        }
      } catch (e) {
        if (alive) setFailed(true);
        console.error('Error fetching health:', e);
      } finally {
        inFlight.current = false;
      }
    };
    poll();
    const timer = window.setInterval(poll, HEALTH_POLL_MS);
    return () => {
      alive = false;
      window.clearInterval(timer);
    };
  }, []);

  if (!health) {
    return (
      <section class="card show" aria-labelledby="show-title" data-testid="show-panel">
        <div class="card-header">
          <h2 id="show-title" class="card-title">Show</h2>
          <p class="card-subtitle">{failed ? 'The connector does not answer.' : 'Loading…'}</p>
        </div>
      </section>
    );
  }

  const { nowPlaying: np, timecode: tc, cloud, catalogue, machine } = health;
  const playing = np.state === 'playing';
  const percent = np.position !== null && np.duration ? Math.min(100, (np.position / np.duration) * 100) : 0;
  const events = health.events.slice(-EVENTS_SHOWN).reverse();

  return (
    <section class="card show" aria-labelledby="show-title" data-testid="show-panel">
      <div class="card-header show-header">
        <div>
          <h2 id="show-title" class="card-title">Show</h2>
          <p class="card-subtitle">
            {np.platform || 'Connector'}
            {np.show ? ` · ${np.show}` : ''}
            {np.source ? ` · from ${np.source}` : ''}
          </p>
        </div>
        <span class={`badge ${playing && !tc.stalled ? 'badge-ok' : 'badge-warn'}`} data-testid="show-state">
          <span class="badge-dot" aria-hidden="true" />
          {tc.stalled && playing ? 'Timecode stalled' : stateLabel(np.state)}
        </span>
      </div>
      <div class="card-body">
        {failed && <p class="warning-line">The connector stopped answering; these figures are from the last answer.</p>}
        {health.warnings.length > 0 && (
          <ul class="warnings" role="status" data-testid="show-warnings">
            {health.warnings.map((w) => (
              <li key={w}>{w}</li>
            ))}
          </ul>
        )}

        <div class="now">
          <div class="now-title ellipsis" data-testid="now-title" title={np.song}>
            {np.title || <span class="muted">Nothing playing</span>}
          </div>
          {np.sequence && <div class="muted ellipsis">Sequence {np.sequence}</div>}
          <div class="position" aria-hidden={!playing}>
            <div class="meter">
              <div class="meter-fill meter-live" style={{ width: `${percent}%` }} />
            </div>
            <div class="position-text" data-testid="position-text">
              <span>{np.position !== null ? clockText(np.position) : '–:––'}</span>
              <span class="muted">{np.duration ? clockText(np.duration) : ''}</span>
            </div>
          </div>
          {np.next && (
            <div class="muted ellipsis" data-testid="next-song">
              Next: {np.next.split(/[\\/]/).pop()}
            </div>
          )}
        </div>

        <div class="show-grid">
          <div class="show-block">
            <h3>Timecode</h3>
            <Sparkline values={tc.intervalsMs} />
            <dl class="kv">
              <dt>Last packet</dt>
              <dd data-testid="tc-age">{tc.lastPacketAgeSeconds === null ? 'none yet' : `${fixed(tc.lastPacketAgeSeconds, 1)} s ago`}</dd>
              <dt>Frame type</dt>
              <dd>{tc.frameType ?? '—'}</dd>
              <dt>Packets, last minute</dt>
              <dd data-testid="tc-packets">{tc.packetsLastMinute}</dd>
              <dt>Rate (10 s)</dt>
              <dd data-testid="tc-rate">{fixed(tc.rate, 3)}</dd>
              <dt>Jumps back / forward</dt>
              <dd data-testid="tc-jumps">
                {tc.jumpsBackward} / {tc.jumpsForward}
              </dd>
              <dt>Stalls</dt>
              <dd data-testid="tc-stalls">{tc.stalls}</dd>
              <dt>Duplicates</dt>
              <dd>{tc.duplicates}</dd>
            </dl>
          </div>

          <div class="show-block">
            <h3>Cloud link</h3>
            <dl class="kv">
              <dt>State</dt>
              <dd data-testid="link-state">
                {cloud.connected
                  ? `Connected for ${spanText(cloud.connectedForSeconds ?? 0)}`
                  : 'Down'}
              </dd>
              <dt>Drops, hour / day</dt>
              <dd data-testid="link-drops">
                {cloud.reconnectsLastHour} / {cloud.reconnectsLastDay}
              </dd>
              <dt>Last close</dt>
              <dd class="ellipsis" data-testid="link-close" title={cloud.lastClose?.reason}>
                {cloud.lastClose ? `${cloud.lastClose.code}${cloud.lastClose.reason ? ` ${cloud.lastClose.reason}` : ''}` : '—'}
              </dd>
              {/* The skew is the time server's clock less the connector's own, which counts from its
                  start: a large number that means nothing to read. Its spread says how well it is known. */}
              <dt>Clock measured to</dt>
              <dd data-testid="link-skew" title={cloud.skewMs === null ? undefined : `skew ${fixed(cloud.skewMs, 1)} ms`}>
                {cloud.skewMs === null ? '—' : `± ${fixed(cloud.skewJitterMs, 1)} ms`}
              </dd>
              <dt>Time server round trip</dt>
              <dd>{fixed(cloud.timeServerRoundTripMs, 1, ' ms')}</dd>
              <dt>Queue now / most</dt>
              <dd>
                {cloud.queueDepth} / {cloud.queueHighWater}
              </dd>
              <dt>Dropped messages</dt>
              <dd>{cloud.dropped}</dd>
              <dt>"dis" received</dt>
              <dd>{cloud.disReceived}</dd>
              <dt>Files asked / streamed</dt>
              <dd>
                {cloud.filesRequested} / {cloud.filesStreamed}
              </dd>
            </dl>
          </div>

          <div class="show-block">
            <h3>Catalogue</h3>
            <dl class="kv">
              {catalogue.known ? (
                <>
                  <dt>Songs</dt>
                  <dd>{catalogue.songs}</dd>
                  <dt>Without audio file</dt>
                  <dd data-testid="cat-missing">{catalogue.missingAudio.length}</dd>
                  <dt>Without media hash</dt>
                  <dd>{catalogue.noHash.length}</dd>
                  <dt>Still to hash</dt>
                  <dd>{catalogue.toHash}</dd>
                </>
              ) : (
                <>
                  <dt>Songs</dt>
                  <dd class="muted">named by the player</dd>
                </>
              )}
            </dl>
          </div>

          <div class="show-block">
            <h3>Machine</h3>
            <dl class="kv">
              {machine.volumes.map((v) => (
                <Fragment key={v.folder}>
                  <dt class="ellipsis" title={v.folder}>
                    Free on {v.volume}
                  </dt>
                  <dd>{bytesText(v.freeBytes)}</dd>
                </Fragment>
              ))}
              <dt>Log folder</dt>
              <dd>{bytesText(machine.logFolderBytes)}</dd>
              <dt>Memory</dt>
              <dd>{bytesText(machine.residentBytes)}</dd>
              <dt>Up for</dt>
              <dd>{spanText(machine.uptimeSeconds)}</dd>
            </dl>
          </div>
        </div>

        <details class="events" data-testid="show-events">
          <summary>Recent events ({health.events.length})</summary>
          <ul>
            {events.map((e, i) => (
              <li key={`${e.time}-${i}`} class={e.kind === 'error' ? 'event-error' : ''}>
                <time dateTime={e.time}>{new Date(e.time).toLocaleTimeString()}</time>
                <span class="event-kind">{e.kind}</span>
                <span class="event-text">{e.text}</span>
              </li>
            ))}
          </ul>
        </details>
      </div>
    </section>
  );
}
