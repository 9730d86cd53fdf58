import { useEffect } from 'react';
import { create } from 'zustand';
import { EVENTS } from '../shared/events';
import { commands, errorText } from '../shared/ipc';
import { uiLog } from '../shared/log';
import { homeDir, listen } from '../shared/shell';
import { subscriptionSet } from '../shared/subscriptions';
import type { VolumeInfo } from '../shared/types';
import { isCloudLookingPath, parentPath } from './figures';

// The local folders of this machine that a job's source can lie in: the home folder and the
// volumes root (the folder that holds every volume's mount point). A root once seen stays: a
// card's jobs stay local after the card is taken out.
interface LocalRootsState {
  roots: string[];
}

export const useLocalRoots = create<LocalRootsState>()(() => ({ roots: [] }));

export function addLocalRoots(found: readonly string[]): void {
  const { roots } = useLocalRoots.getState();
  const fresh = [...new Set(found)].filter((root) => root !== '' && root !== '/' && !roots.includes(root));
  if (fresh.length > 0) useLocalRoots.setState({ roots: [...roots, ...fresh] });
}

const volumesRoots = (volumes: readonly VolumeInfo[]) => volumes.map((v) => parentPath(v.mountPoint));

/** Learns the home folder and the volumes root, and each volumes root the mounts show later. */
export function useLocalRootsSync(): void {
  useEffect(() => {
    const subscriptions = subscriptionSet();
    const failed = (error: unknown) => uiLog.warn(`local folders unknown: ${errorText(error)}`);
    homeDir().then((home) => addLocalRoots([home]), failed);
    commands.getMountedVolumes().then((volumes) => addLocalRoots(volumesRoots(volumes)), failed);
    listen<VolumeInfo[]>(EVENTS.volumesChanged, (e) => addLocalRoots(volumesRoots(e.payload))).then(subscriptions.keep, failed);
    return subscriptions.close;
  }, []);
}

export function useIsCloudLookingPath(path: string): boolean {
  return useLocalRoots((s) => isCloudLookingPath(path, s.roots));
}
