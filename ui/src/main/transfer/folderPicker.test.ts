import { describe, expect, it } from 'vitest';
import { canChooseFolder, pickerDisplayPath } from './folderPicker';

describe('canChooseFolder', () => {
  it.each([
    { name: 'the roots list', trail: [], want: false },
    { name: 'top of My Drive', trail: [{ id: 'root', name: 'Drive-ul meu' }], want: true },
    { name: 'top of shared with me', trail: [{ id: 'shared-with-me', name: 'Distribuite cu mine' }], want: false },
    { name: 'top of shared drives', trail: [{ id: 'shared-drives', name: 'Drive-uri partajate' }], want: false },
    { name: 'a shared drive itself', trail: [{ id: 'shared-drives', name: 'Drive-uri partajate' }, { id: '0AB', name: 'Echipa' }], want: true },
    { name: 'a folder shared with me', trail: [{ id: 'shared-with-me', name: 'Distribuite cu mine' }, { id: '1x', name: 'Client' }], want: true },
  ])('$name → $want', ({ trail, want }) => {
    expect(canChooseFolder(trail)).toBe(want);
  });

  it('display path joins the account and the trail', () => {
    expect(pickerDisplayPath('ana@x.ro', [{ id: 'root', name: 'Drive-ul meu' }, { id: 'f', name: 'Nunți' }])).toBe(
      'ana@x.ro/Drive-ul meu/Nunți',
    );
  });
});
