import { create } from 'zustand';
import { isWindowLabel } from '../events';
import type { WindowLabel, WindowMessage, WindowState } from '../types';

export const MAX_WINDOW_MESSAGES = 50;

export interface WindowStateState {
  visibility: Record<WindowLabel, boolean>;
  messages: WindowMessage[];

  hydrate(states: WindowState[]): void;
  applyState(state: WindowState): void;
  pushMessage(message: WindowMessage): void;
}

export function createWindowStateStore() {
  return create<WindowStateState>()((set, get) => ({
    visibility: { main: false, transfers: false, 'sd-popup': false },
    messages: [],

    hydrate(states) {
      const visibility = { ...get().visibility };
      for (const state of states) if (isWindowLabel(state.label)) visibility[state.label] = state.visible;
      set({ visibility });
    },

    applyState(state) {
      get().hydrate([state]);
    },

    pushMessage(message) {
      set({ messages: [message, ...get().messages].slice(0, MAX_WINDOW_MESSAGES) });
    },
  }));
}

export type WindowStateStore = ReturnType<typeof createWindowStateStore>;

export const useWindowStateStore = createWindowStateStore();
