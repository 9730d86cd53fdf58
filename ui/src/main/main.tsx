import { afterFirstPaint, afterPageScripts } from './firstPaint';
// Linked by the page itself: the first paint waits for it.
import '../shared/theme.css';

// The window's first view comes drawn in the page (ui/prerender.ts). The live view's modules are
// fetched and evaluated after it has been painted, so that neither holds the paint back; they
// touch the shell only once mounted, and the view is mounted once the page interface has run,
// which the page loads after this entry so that a late interface script holds back no fetch.
const pageScripts = afterPageScripts();
void afterFirstPaint().then(async () => {
  const modules = Promise.all([import('../shared/mountApp'), import('./MainWindow')]);
  await pageScripts;
  const [{ mountApp }, { MainWindow }] = await modules;
  mountApp(MainWindow);
});
