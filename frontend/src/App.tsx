import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import {
  errorText,
  getJson,
  postJson,
  uploadedPercent,
  type NetworkInfo,
  type Status,
} from './api';
import { BugIcon, KeyIcon, LogoMark, NetworkIcon, RefreshIcon, UploadIcon } from './icons';
import { ShowPanel } from './ShowPanel';
import { SupportDialog } from './SupportDialog';
import { useNotify } from './toast';

const POLL_MS = 5000;
const LOG_LEVELS = ['DEBUG', 'INFO', 'WARN', 'ERROR'];

export function App() {
  const notify = useNotify();
  const [token, setToken] = useState('');
  const [selectedInterface, setSelectedInterface] = useState('Default');
  const [interfaces, setInterfaces] = useState<NetworkInfo[]>([]);
  const [interfacesLoaded, setInterfacesLoaded] = useState(false);
  // The interface saved in the settings, kept offered even when this machine no longer has it.
  const [savedInterface, setSavedInterface] = useState('');
  const [connected, setConnected] = useState(false);
  const [logLevel, setLogLevel] = useState('INFO');
  const [version, setVersion] = useState('Unknown');
  const [connectorType, setConnectorType] = useState('Unknown');
  const [currentFile, setCurrentFile] = useState('');
  const [queued, setQueued] = useState(0);
  const [total, setTotal] = useState(0);
  const [logText, setLogText] = useState('Fetching log content...');
  const [savingToken, setSavingToken] = useState(false);
  const [savingInterface, setSavingInterface] = useState(false);
  const [changingLevel, setChangingLevel] = useState(false);
  const [supportOpen, setSupportOpen] = useState(false);
  const seededFromStatus = useRef(false);
  const logRef = useRef<HTMLTextAreaElement>(null);

  const fetchStatus = useCallback(async () => {
    try {
      const s = await getJson<Status>('/api/status');
      // The fields the user edits are seeded once, so polling never overwrites typing.
      if (!seededFromStatus.current) {
        seededFromStatus.current = true;
        setToken(s.token ?? '');
        setSelectedInterface(s.netInterface || 'Default');
        setSavedInterface(s.netInterface ?? '');
      }
      setConnected(!!s.connected);
      setLogLevel(s.logLevel || 'INFO');
      setVersion(s.connectorVersion || 'Unknown');
      setConnectorType(s.connectorType || 'Unknown');
      setCurrentFile(s.currentFile ?? '');
      setQueued(s.queuedFiles ?? 0);
      setTotal(s.totalFiles ?? 0);
    } catch (e) {
      setConnected(false);
      console.error('Error fetching status and settings:', e);
    }
  }, []);

  const fetchNetworks = useCallback(async () => {
    try {
      const list = await getJson<NetworkInfo[] | null>('/api/get-networks');
      setInterfaces(Array.isArray(list) ? list : []);
      setInterfacesLoaded(true);
    } catch (e) {
      console.error('Error fetching network interfaces:', e);
    }
  }, []);

  const fetchLogs = useCallback(async () => {
    try {
      const body = await getJson<{ logs?: string }>('/api/get-logs');
      setLogText(body.logs ?? '');
    } catch (e) {
      setLogText('Failed to load logs.');
      console.error('Error fetching logs:', e);
    }
  }, []);

  useEffect(() => {
    fetchStatus();
    fetchNetworks();
    fetchLogs();
    const timer = window.setInterval(() => {
      fetchStatus();
      fetchLogs();
    }, POLL_MS);
    return () => window.clearInterval(timer);
  }, []);

  useEffect(() => {
    const area = logRef.current;
    if (area) area.scrollTop = area.scrollHeight;
  }, [logText]);

  const saveToken = async () => {
    if (!token) {
      notify('error', 'Token cannot be empty.');
      return;
    }
    setSavingToken(true);
    try {
      await postJson('/api/save-token', { token }, 'Failed to save token.');
      notify('success', 'Token saved successfully! Connecting...');
    } catch (e) {
      console.error('Error saving token:', e);
      setConnected(false);
      notify('error', `Error saving token: ${errorText(e)}`);
    } finally {
      setSavingToken(false);
    }
  };

  const saveInterface = async () => {
    setSavingInterface(true);
    try {
      await postJson('/api/save-network', { interface: selectedInterface || 'Default' }, 'Failed to save network interface.');
      notify('success', 'Network interface saved successfully! Please restart device to make change effective.');
    } catch (e) {
      console.error('Error saving network interface:', e);
      notify('error', `Error saving network interface: ${errorText(e)}`);
    } finally {
      setSavingInterface(false);
    }
  };

  const changeLogLevel = async (level: string) => {
    setLogLevel(level);
    setChangingLevel(true);
    try {
      await postJson('/api/log-level', { logLevel: level }, 'Failed to change log level.');
      notify('success', `Log level changed to ${level}.`);
    } catch (e) {
      notify('error', `Error changing log level: ${errorText(e)}`);
    } finally {
      setChangingLevel(false);
    }
  };

  const percent = uploadedPercent(queued, total);

  return (
    <div class="page">
      <header class="topbar">
        <div class="brand">
          <LogoMark />
          <span class="brand-name">Lumitrove</span>
        </div>
        <span class={`pill ${connected ? 'pill-ok' : 'pill-warn'}`} aria-hidden="true">
          <span class="pill-dot" />
          {connectorType !== 'Unknown' ? connectorType : 'Connector'}
        </span>
      </header>

      <main class="stack">
        <ShowPanel />
        <section class="card" aria-labelledby="config-title">
          <div class="card-header">
            <h1 id="config-title" class="card-title">Lumitrove Plugin Configuration</h1>
            <p class="card-subtitle">Manage your token and connection status</p>
          </div>
          <div class="card-body">
            <div class="row row-status">
              <span class="label">Connection Status</span>
              <span
                class={`badge ${connected ? 'badge-ok' : 'badge-warn'}`}
                data-testid="connection-badge"
              >
                <span class="badge-dot" aria-hidden="true" />
                {connected ? 'Connected' : 'Disconnected'}
              </span>
            </div>

            <div class="field">
              <label class="label" for="token">
                <KeyIcon size={14} /> Token
              </label>
              <div class="input-row">
                <input
                  id="token"
                  class="input"
                  type="password"
                  autocomplete="off"
                  spellcheck={false}
                  placeholder="Enter your token here"
                  value={token}
                  onInput={(e) => setToken((e.target as HTMLInputElement).value)}
                  onKeyDown={(e) => e.key === 'Enter' && !savingToken && saveToken()}
                />
                <button class="btn btn-primary" onClick={saveToken} disabled={savingToken}>
                  {savingToken ? 'Saving...' : 'Save Token'}
                </button>
              </div>
            </div>

            <div class="field">
              <label class="label" for="interface">
                <NetworkIcon size={14} /> Network Interface
              </label>
              <div class="input-row">
                <div class="select-wrap">
                  <select
                    id="interface"
                    class="input select"
                    value={selectedInterface}
                    onChange={(e) => setSelectedInterface((e.target as HTMLSelectElement).value)}
                  >
                    <option value="" disabled hidden>
                      Select network interface
                    </option>
                    <option value="Default">Default</option>
                    {interfaces.map((n) => (
                      <option key={n.name} value={n.name}>
                        {n.name} ({n.ip})
                      </option>
                    ))}
                    {/* A saved interface this machine no longer has stays visible and selectable. */}
                    {savedInterface &&
                      savedInterface !== 'Default' &&
                      !interfaces.some((n) => n.name === savedInterface) && (
                        <option value={savedInterface}>
                          {interfacesLoaded ? `${savedInterface} (not present)` : savedInterface}
                        </option>
                      )}
                  </select>
                </div>
                <button class="btn btn-secondary" onClick={saveInterface} disabled={savingInterface}>
                  {savingInterface ? 'Saving...' : 'Save Interface'}
                </button>
              </div>
            </div>
          </div>
        </section>

        <section class="card" aria-labelledby="debug-title">
          <div class="card-header">
            <h2 id="debug-title" class="card-title">
              <BugIcon size={18} /> Debug Information
            </h2>
            <p class="card-subtitle">Additional information useful for debugging</p>
          </div>
          <div class="card-body">
            <dl class="grid">
              <div class="stat">
                <dt>Connector Version</dt>
                <dd data-testid="connector-version">{version}</dd>
              </div>
              <div class="stat">
                <dt>Connector Type</dt>
                <dd data-testid="connector-type">{connectorType}</dd>
              </div>
              <div class="stat">
                <dt>Files Pending Upload / Total Files</dt>
                <dd data-testid="files">
                  {queued} / {total} <span class="muted">({percent}% uploaded)</span>
                </dd>
                <div class="meter" aria-hidden="true">
                  <div class="meter-fill" style={{ width: `${Math.max(0, Math.min(100, percent))}%` }} />
                </div>
              </div>
              <div class="stat">
                <dt>Current File</dt>
                <dd class="ellipsis" title={currentFile} data-testid="current-file">
                  {currentFile || <span class="muted">—</span>}
                </dd>
              </div>
            </dl>

            <div class="field">
              <div class="field-head">
                <label class="label" for="log">
                  Log File
                </label>
                <button class="btn btn-icon" aria-label="Toggle menu" title="Reload log" onClick={fetchLogs}>
                  <RefreshIcon />
                </button>
              </div>
              <textarea id="log" ref={logRef} class="log" readOnly value={logText} spellcheck={false} />
            </div>

            <div class="field" hidden>
              <label class="label" for="log-level">
                Log Level
              </label>
              <select
                id="log-level"
                class="input select"
                value={logLevel}
                disabled={changingLevel}
                onChange={(e) => changeLogLevel((e.target as HTMLSelectElement).value)}
              >
                <option value="" disabled hidden>
                  Select log level
                </option>
                {LOG_LEVELS.map((l) => (
                  <option key={l} value={l}>
                    {l}
                  </option>
                ))}
              </select>
            </div>
          </div>
          <div class="card-footer">
            <button class="btn btn-primary" onClick={() => setSupportOpen(true)} disabled={savingToken}>
              <UploadIcon /> Upload to Support
            </button>
          </div>
        </section>
        <p class="footnote">Lumitrove connector {version !== 'Unknown' ? version : ''}</p>
      </main>

      <SupportDialog open={supportOpen} token={token} onClose={() => setSupportOpen(false)} />
    </div>
  );
}

