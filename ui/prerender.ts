import { basename } from 'node:path';
import { createElement, type ComponentType } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { runnerImport, type Plugin } from 'vite';

// A window's first view, drawn at build time into its page, so that the window paints as soon as
// the page and its style sheet arrive instead of after React has loaded and rendered. The markup
// is what the view renders before any answer of the shell comes in; the page's script then mounts
// the real view in its place (the root's first commit empties it), so the window stays as it was.
// Such a page's entry imports the live view only once the page has painted, and its page asks
// for its style sheet first, as that is all the first paint waits for. The page does not preload
// the live view's modules: fetched and compiled while the first view is laid out and drawn, they
// hold that paint back, and they come in soon enough once the entry asks for them.

export interface FirstView {
  /** The module of the view, from the project's root (`src/main/MainWindow.tsx`). */
  module: string;
  /** The name under which the module exports the view. */
  name: string;
}

/**
 * The markup of `View`, ready for a page's root. The markup carries no `data-view`: that marks the
 * mounted view, which is the one that answers the user, and what tests and tools wait for.
 */
export function firstViewMarkup(View: ComponentType): string {
  const markup = renderToStaticMarkup(createElement(View)).replace(/ data-view="[^"]*"/g, '');
  // The pages' policy refuses inline styles in markup; the live view sets them through the DOM.
  if (/ style="/.test(markup)) throw new Error('a first view drawn at build time cannot carry inline styles');
  return markup;
}

/** `html` with its style sheet asked for before its scripts. */
export function withSheetFirst(html: string): string {
  const sheet = /\s*<link rel="stylesheet"[^>]*>/.exec(html);
  if (!sheet) return html;
  return html.replace(sheet[0], '').replace(/(\s*)<script/, `$1${sheet[0].trim()}$1<script`);
}

/** Draws each page's first view (by the page's file name) into the page's `<div id="root">`. */
export function prerenderFirstViews(root: string, views: Record<string, FirstView>): Plugin {
  return {
    name: 'quorvel:prerender-first-views',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      async handler(html, { filename }) {
        const view = views[basename(filename)];
        if (!view) return html;
        const { module } = await runnerImport<Record<string, ComponentType>>(`/${view.module}`, {
          root,
          configFile: false,
          logLevel: 'error',
        });
        const View = module[view.name];
        if (typeof View !== 'function') throw new Error(`${view.module} exports no view ${view.name}`);
        const empty = '<div id="root"></div>';
        if (!html.includes(empty)) throw new Error(`${basename(filename)} has no empty ${empty}`);
        // A function, so that a `$` in the markup is never read as a replacement pattern.
        const markup = firstViewMarkup(View);
        const drawn = html.replace(empty, () => `<div id="root">${markup}</div>`);
        return withSheetFirst(drawn);
      },
    },
  };
}
