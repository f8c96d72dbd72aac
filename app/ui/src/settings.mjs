// The page's local settings, kept in the web view's local storage. Storage
// that fails gives the fallback and drops writes: the page still starts.
import { shellDefaults } from './shell.mjs';

const DEFAULT_RELAY = shellDefaults.relay || '127.0.0.1:21116';

export function stored(key, fallback) {
  try {
    const value = window.localStorage.getItem(key);
    return value === null || value === '' ? fallback : value;
  } catch (error) {
    return fallback;
  }
}

export function store(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch (error) {
    // A storage that cannot be written keeps the value for this run only.
  }
}

// Read anew at every use, so that an override takes effect without a reload.
export function relay() {
  return stored('relay', DEFAULT_RELAY);
}
