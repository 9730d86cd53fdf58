import { CircleCheck, CircleX, Clock, LoaderCircle, Pause, TriangleAlert, WifiOff, type LucideIcon } from 'lucide-react';
import { batchBadge, jobBadge, type Badge, type BadgeIcon, type BadgeTone } from './badges';

const ICONS: Record<BadgeIcon, LucideIcon> = {
  check: CircleCheck,
  loader: LoaderCircle,
  clock: Clock,
  pause: Pause,
  offline: WifiOff,
  warning: TriangleAlert,
  cross: CircleX,
};

const TONES: Record<BadgeTone, string> = {
  green: 'bg-green-500/15 text-green-700 dark:text-green-400',
  sky: 'bg-sky-500/15 text-sky-700 dark:text-sky-300',
  amber: 'bg-amber-500/15 text-amber-700 dark:text-amber-300',
  orange: 'bg-orange-500/15 text-orange-700 dark:text-orange-300',
  grey: 'bg-zinc-500/15 text-zinc-600 dark:text-zinc-300',
  muted: 'bg-raised text-muted',
  red: 'bg-red-500/15 text-red-700 dark:text-red-400',
};

function BadgeLabel({ badge }: { badge: Badge | null }) {
  if (!badge) return null;
  const Icon = ICONS[badge.icon];
  const motion = badge.motion === 'spin' ? 'animate-spin' : badge.motion === 'pulse' ? 'animate-pulse' : '';
  return (
    <span
      data-badge={badge.tone}
      className={`inline-flex shrink-0 items-center gap-1 rounded-full px-2 py-0.5 text-[11px] font-medium whitespace-nowrap ${TONES[badge.tone]}`}
    >
      <Icon size={12} aria-hidden="true" className={motion} />
      {badge.text}
    </span>
  );
}

export function BatchStatusBadge({ status }: { status: string }) {
  return <BadgeLabel badge={batchBadge(status)} />;
}

export function JobStatusBadge({ status }: { status: string }) {
  return <BadgeLabel badge={jobBadge(status)} />;
}
