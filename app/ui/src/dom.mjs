// Small helpers over the document that every part of the page uses.

export const $ = (id) => document.getElementById(id);

export function openModal(dialog) {
  if (!dialog.open) dialog.showModal();
}

function radios(group) {
  return document.querySelectorAll(`input[type="radio"][name="${group}"]`);
}

// The value of the selected radio of a group, or the fallback.
export function radioValue(group, fallback) {
  const checked = [...radios(group)].find((radio) => radio.checked);
  return checked ? checked.value : fallback;
}

export function selectRadio(group, value) {
  for (const radio of radios(group)) radio.checked = radio.value === value;
}

export function onRadioChange(group, handler) {
  for (const radio of radios(group)) radio.addEventListener('change', handler);
}
