import type { ComponentType } from 'react';
import { Cloud, FolderKanban, HardDrive, type LucideIcon } from 'lucide-react';
import { EmptyState } from '../shared/components/EmptyState';
import { lazyView } from './lazyView';
import { LocalExplorer } from './local/LocalExplorer';

const CloudExplorer = lazyView(() => import('./cloud/CloudExplorer').then((m) => m.CloudExplorer));

export interface MainSection {
  id: string;
  label: string;
  icon: LucideIcon;
  badge?: string;
  Content: ComponentType;
}

function ProjectsPlaceholder() {
  return (
    <EmptyState
      icon={<FolderKanban size={40} strokeWidth={1.25} />}
      title="Proiecte colaborative"
      description="Proiectele conectate la Google Drive Shared și la un serviciu extern de revizuire video vor sosi în V2."
    />
  );
}

// The sections of the main window, in navigation order; a section's view is mounted only
// while it is the chosen one.
export const SECTIONS: readonly MainSection[] = [
  { id: 'local', label: 'Explorator local', icon: HardDrive, Content: LocalExplorer },
  { id: 'cloud', label: 'Cloud', icon: Cloud, Content: CloudExplorer },
  { id: 'projects', label: 'Proiecte', icon: FolderKanban, badge: 'V2', Content: ProjectsPlaceholder },
];

export function resolveSection(id: string): MainSection {
  return SECTIONS.find((s) => s.id === id) ?? SECTIONS[0];
}
