import { useEffect, useRef, useState } from 'preact/hooks';
import { EMAIL_PATTERN, errorText, postJson } from './api';
import { CloseIcon } from './icons';
import { useNotify } from './toast';

interface Props {
  open: boolean;
  token: string;
  onClose: () => void;
}

// A centred dialog; on narrow screens (at most 640 px) a drawer sliding up from the bottom edge.
export function SupportDialog({ open, token, onClose }: Props) {
  const notify = useNotify();
  const [email, setEmail] = useState('');
  const [message, setMessage] = useState('');
  const [uploading, setUploading] = useState(false);
  const emailRef = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (!open) return;
    setEmail('');
    setMessage('');
    window.setTimeout(() => emailRef.current?.focus(), 50);
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && onClose();
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [open]);

  if (!open) return null;

  const begin = async () => {
    if (!email.trim()) {
      notify('error', 'Email address is required.');
      return;
    }
    if (!EMAIL_PATTERN.test(email)) {
      notify('error', 'Please enter a valid email address.');
      return;
    }
    setUploading(true);
    try {
      await postJson('/api/upload-support', { email, message, token }, 'Failed to upload to support.');
      notify('success', 'Upload to support initiated successfully.');
      onClose();
    } catch (e) {
      console.error('Error uploading to support:', e);
      notify('error', `Error uploading to support: ${errorText(e)}`);
    } finally {
      setUploading(false);
    }
  };

  return (
    <div class="overlay" onClick={(e) => e.target === e.currentTarget && onClose()}>
      <div class="dialog" role="dialog" aria-modal="true" aria-labelledby="support-title">
        <div class="drawer-handle" aria-hidden="true" />
        <button class="btn btn-icon dialog-close" aria-label="Close" onClick={onClose}>
          <CloseIcon />
        </button>
        <h2 id="support-title" class="dialog-title">
          Upload to Support
        </h2>
        <p class="dialog-text">
          Your log file will be uploaded to Lumitrove support along with additional debug information. Please fill
          out your email below so we can contact you.
        </p>
        <form
          class="dialog-form"
          noValidate
          onSubmit={(e) => {
            e.preventDefault();
            if (!uploading) begin();
          }}
        >
          <div class="field">
            <label class="label" for="support-email">
              Email Address <span class="required">*</span>
            </label>
            <input
              id="support-email"
              ref={emailRef}
              class="input"
              type="email"
              required
              placeholder="Enter your email"
              value={email}
              onInput={(e) => setEmail((e.target as HTMLInputElement).value)}
            />
          </div>
          <div class="field">
            <label class="label" for="support-message">
              Message (Optional)
            </label>
            <textarea
              id="support-message"
              class="input textarea"
              placeholder="Enter your message"
              value={message}
              onInput={(e) => setMessage((e.target as HTMLTextAreaElement).value)}
            />
          </div>
          <div class="dialog-actions">
            <button type="button" class="btn btn-secondary" onClick={onClose}>
              Cancel
            </button>
            <button type="submit" class="btn btn-primary" disabled={uploading}>
              {uploading ? 'Uploading...' : 'Begin Upload'}
            </button>
          </div>
        </form>
      </div>
    </div>
  );
}
