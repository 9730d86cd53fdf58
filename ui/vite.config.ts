import { resolve } from 'node:path';
import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';
import { prerenderFirstViews } from './prerender.ts';

// The shared chunks each page preloads: `types` (the runtime and the shared layer), and the
// window-state and volume stores with their hooks, so that a page loads only the stores it uses.
const WINDOW_SYNC = /src\/shared\/(stores\/(transferStore|cloudStore|windowStateStore|useWindowSync)|components\/(EmptyState|DragRegion))\.tsx?$/;
const VOLUME_SYNC = /src\/shared\/stores\/(volumeStore|useVolumeSync)\.ts$/;

function sharedChunk(id: string): string | undefined {
  // The style sheet's module in a chunk of its own, which the build turns into the pages' links
  // alone; in `types` it would make the main page's small entry import the whole runtime at once.
  if (id.endsWith('.css')) return 'style';
  // What the pages' small entries run before their first paint; in `types` it would make them
  // import the whole runtime at once.
  if (id.endsWith('/src/shared/firstPaint.ts')) return 'firstPaint';
  if (WINDOW_SYNC.test(id)) return 'useWindowSync';
  if (VOLUME_SYNC.test(id)) return 'useVolumeSync';
  if (id.includes('/node_modules/') || id.includes('/src/shared/')) return 'types';
  return undefined;
}

// The CMake build passes its own output folder, so a build never writes into the source tree.
const outDir = process.env.QUORVEL_UI_OUT_DIR ?? resolve(import.meta.dirname, 'dist');

export default defineConfig({
  base: './',
  plugins: [
    react(),
    tailwindcss(),
    prerenderFirstViews(import.meta.dirname, {
      'main.html': { module: 'src/main/MainWindow.tsx', name: 'MainWindow' },
      'transfers.html': { module: 'src/transfers/TransfersWindow.tsx', name: 'TransfersWindow' },
      'sd-popup.html': { module: 'src/sd-popup/CardPopup.tsx', name: 'CardPopup' },
    }),
  ],
  build: {
    outDir,
    emptyOutDir: true,
    target: 'es2022',
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: {
        main: resolve(import.meta.dirname, 'main.html'),
        transfers: resolve(import.meta.dirname, 'transfers.html'),
        'sd-popup': resolve(import.meta.dirname, 'sd-popup.html'),
      },
      output: {
        manualChunks: sharedChunk,
        assetFileNames: 'assets/style-[hash][extname]',
      },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.{ts,tsx}'],
    restoreMocks: true,
    // The suite runs beside the native tests: few workers, and room for a loaded machine.
    maxWorkers: 2,
    testTimeout: 30_000,
  },
});
