// Display theme: dark unless the browser holds another saved choice.
export type Theme = 'dark' | 'light' | 'system';
export const THEME_KEY = 'lumitrove-ui-theme';

export function applySavedTheme(): void {
  let saved: string | null = null;
  try {
    saved = localStorage.getItem(THEME_KEY);
  } catch {
    saved = null;
  }
  const theme: Theme = saved === 'light' || saved === 'system' || saved === 'dark' ? saved : 'dark';
  const dark =
    theme === 'dark' || (theme === 'system' && window.matchMedia('(prefers-color-scheme: dark)').matches);
  const root = document.documentElement;
  root.classList.toggle('dark', dark);
  root.classList.toggle('light', !dark);
}
