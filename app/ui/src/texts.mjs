// The page's texts that are made from values: ages, permission names and
// the reasons of a refused permission. Pure: no document, no clock.

const SECONDS_PER_MINUTE = 60;
const SECONDS_PER_HOUR = 3600;
const SECONDS_PER_DAY = 86400;
const DAYS_SHOWN_AS_AGE = 30;

// How long ago `seconds` (Unix time) was at `nowMs` (milliseconds); a time
// a month or more back is shown as its date, one in the future as just now.
export function ago(seconds, nowMs) {
  const diff = Math.max(0, nowMs / 1000 - seconds);
  if (diff < SECONDS_PER_MINUTE) return 'az önce';
  if (diff < SECONDS_PER_HOUR) return `${Math.floor(diff / SECONDS_PER_MINUTE)} dk önce`;
  if (diff < SECONDS_PER_DAY) return `${Math.floor(diff / SECONDS_PER_HOUR)} sa önce`;
  if (diff < DAYS_SHOWN_AS_AGE * SECONDS_PER_DAY) return `${Math.floor(diff / SECONDS_PER_DAY)} gün önce`;
  return new Date(seconds * 1000).toLocaleDateString('tr-TR');
}

const permissionNames = { control: 'Klavye ve fare kontrolü', elevated: 'Yönetici yetkisi' };

export function permissionName(permission) {
  return Object.hasOwn(permissionNames, permission) ? permissionNames[permission] : String(permission);
}

const denyTexts = {
  declined: 'Karşı taraf izin vermedi.',
  unsupported: 'Bu bilgisayar bu yetkiyi henüz veremiyor: bunun için bir sistem hizmeti gerekiyor.',
  pending: 'Önceki istek hâlâ yanıt bekliyor.',
};

export function denyText(reason) {
  return typeof reason === 'string' && Object.hasOwn(denyTexts, reason) ? denyTexts[reason] : 'izin verilmedi.';
}
