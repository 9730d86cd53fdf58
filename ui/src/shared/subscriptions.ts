import type { Unlisten } from './shell';

/** The event subscriptions of one mounted view; one that completes after `close` is ended at once. */
export interface SubscriptionSet {
  readonly active: boolean;
  keep(unlisten: Unlisten): void;
  close(): void;
}

export function subscriptionSet(): SubscriptionSet {
  let active = true;
  const unlisteners: Unlisten[] = [];
  return {
    get active() {
      return active;
    },
    keep(unlisten) {
      if (active) unlisteners.push(unlisten);
      else unlisten();
    },
    close() {
      active = false;
      for (const unlisten of unlisteners.splice(0)) unlisten();
    },
  };
}
