import { beforeAll } from 'vitest';
import { preloadLazyViews } from './lazyView';

export * from '../test/render';

// The views kept out of the first script are loaded before the tests, so that a test opens a
// dialog as a user of a page that has been idle once does; lazyView.test covers the loading.
beforeAll(preloadLazyViews);
