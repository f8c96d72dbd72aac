// An account's address: the user name, "@" and the account mail domain,
// whose host also serves the account service by default. Pure.

const BUILT_IN_MAIL_DOMAIN = 'qernomail.com';

function hostOf(address) {
  try {
    return new URL(address).hostname;
  } catch (error) {
    return '';
  }
}

// The account mail domain and the account service's default address from
// the shell's build settings ({ accountsBase, accountMailDomain }, each
// optional): the domain named, else the service's host, else the built-in
// one; the service named, else https:// and the domain.
export function accountDefaults(settings) {
  const mailDomain = settings.accountMailDomain || hostOf(settings.accountsBase) || BUILT_IN_MAIL_DOMAIN;
  return { mailDomain, accountsBase: settings.accountsBase || `https://${mailDomain}` };
}

// The address that a typed user name makes: trimmed, in lower case, and
// without the domain when the user typed it too.
export function addressPreview(typed, mailDomain) {
  const suffix = `@${mailDomain}`;
  let name = typed.trim().toLowerCase();
  if (name.endsWith(suffix.toLowerCase())) name = name.slice(0, -suffix.length);
  return name + suffix;
}
