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
  green: 'bg-success/15 text-success',
  sky: 'bg-copy/15 text-info',
  amber: 'bg-warning/15 text-warning',
  orange: 'bg-offline/15 text-offline',
  // the grey is the chip's: muted text over it and a highlighted row would fall under 4.5:1
  grey: 'bg-muted/15 text-fg',
  muted: 'bg-raised text-muted',
  red: 'bg-danger/15 text-danger',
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
