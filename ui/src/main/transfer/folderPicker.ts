export interface PickerRoot {
  id: string;
  name: string;
  uploadable: boolean;
  hint: string;
}

export const PICKER_ROOTS: readonly PickerRoot[] = [
  { id: 'root', name: 'Drive-ul meu', uploadable: true, hint: 'Rădăcina contului' },
  { id: 'shared-with-me', name: 'Distribuite cu mine', uploadable: false, hint: 'Foldere partajate de alții' },
  { id: 'shared-drives', name: 'Drive-uri partajate', uploadable: false, hint: 'Unități de echipă' },
];

export interface TrailStep {
  id: string;
  name: string;
}

// The tops of the two shared roots are lists, not folders: nothing can be uploaded or created there.
export function canChooseFolder(trail: readonly TrailStep[]): boolean {
  if (trail.length === 0) return false;
  if (trail.length > 1) return true;
  return PICKER_ROOTS.some((r) => r.id === trail[0].id && r.uploadable);
}

export function pickerDisplayPath(instanceName: string, trail: readonly TrailStep[]): string {
  return [instanceName, ...trail.map((s) => s.name)].join('/');
}
