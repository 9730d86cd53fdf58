import { afterFirstPaint } from './firstPaint';
// Linked by the page itself: the first paint waits for it.
import '../shared/theme.css';

// The window's first view comes drawn in the page (ui/prerender.ts). The live view's modules are
// evaluated after it has been painted, so that their evaluation never holds the paint back; the
// page preloads them, so they are fetched meanwhile.
void afterFirstPaint().then(async () => {
  const [{ mountApp }, { MainWindow }] = await Promise.all([import('../shared/mountApp'), import('./MainWindow')]);
  mountApp(MainWindow);
});
