// Writes a text to the clipboard; the page gives no feedback on failure, so none is reported.
export async function copyText(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
    return;
  } catch {
    // web views without the asynchronous clipboard still copy through a selected text field
  }
  try {
    const field = document.createElement('textarea');
    field.value = text;
    field.setAttribute('readonly', '');
    field.style.position = 'fixed';
    field.style.opacity = '0';
    document.body.appendChild(field);
    field.select();
    document.execCommand('copy');
    field.remove();
  } catch {
    // nothing to tell the user
  }
}
