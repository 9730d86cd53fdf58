import { useCallback, useEffect, useRef, useState } from 'react';
import type { UpdateMetadata } from '../../shared/shell';
import { uiLog } from '../../shared/log';
import { checkForUpdate } from './updateFlow';

export const FIRST_CHECK_DELAY_MS = 3_500;
export const CHECK_INTERVAL_MS = 14_400_000;

export interface UpdateCheck {
  isModalOpen: boolean;
  setIsModalOpen(open: boolean): void;
  update: UpdateMetadata | null;
  version: string | undefined;
  currentVersion: string | undefined;
  notes: string | undefined;
  isChecking: boolean;
  checkManually(): Promise<void>;
}

export function useUpdateCheck(): UpdateCheck {
  const [isModalOpen, setIsModalOpen] = useState(false);
  const [update, setUpdate] = useState<UpdateMetadata | null>(null);
  const [version, setVersion] = useState<string>();
  const [currentVersion, setCurrentVersion] = useState<string>();
  const [notes, setNotes] = useState<string>();
  const [isChecking, setIsChecking] = useState(false);
  const started = useRef(false);

  const runCheck = useCallback(async (manual: boolean) => {
    setIsChecking(true);
    try {
      const result = await checkForUpdate();
      if (result.available) {
        setUpdate(result.update);
        setVersion(result.version);
        setCurrentVersion(result.currentVersion);
        setNotes(result.notes);
        setIsModalOpen(true);
        uiLog.info(`Nouă versiune găsită: v${result.version} (curentă: v${result.currentVersion})`);
      } else if (manual) {
        uiLog.info('Quorvel este la zi. Nicio actualizare disponibilă.');
      }
    } finally {
      setIsChecking(false);
    }
  }, []);

  useEffect(() => {
    if (started.current) return;
    started.current = true;
    const first = setTimeout(() => void runCheck(false), FIRST_CHECK_DELAY_MS);
    const repeat = setInterval(() => void runCheck(false), CHECK_INTERVAL_MS);
    return () => {
      clearTimeout(first);
      clearInterval(repeat);
      // StrictMode runs effects twice: the second run must set the timers up again.
      started.current = false;
    };
  }, [runCheck]);

  const checkManually = useCallback(() => runCheck(true), [runCheck]);
  return { isModalOpen, setIsModalOpen, update, version, currentVersion, notes, isChecking, checkManually };
}
