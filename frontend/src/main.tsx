import { render } from 'preact';
import { App } from './App';
import { ToastProvider } from './toast';
import { applySavedTheme } from './theme';
import './fonts.css';
import './styles.css';

applySavedTheme();
render(
  <ToastProvider>
    <App />
  </ToastProvider>,
  document.getElementById('root')!,
);
