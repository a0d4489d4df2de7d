// The one way the pages talk to the server: JSON requests with the session
// token, uploads with progress, and the return to sign-in when the server no
// longer accepts the token.

const TOKEN_KEY = 'orvanta.token';
const OWNER_KEY = 'orvanta.owner';
const RETURN_KEY = 'orvanta.return';

export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

// The token is kept in localStorage, so that every tab of the console shares
// one sign-in for as long as the server accepts the token; signing out and
// a refused token (401) clear it for all of them.
export const session = {
  get token() { return localStorage.getItem(TOKEN_KEY) || ''; },
  get owner() { return localStorage.getItem(OWNER_KEY) || ''; },
  start(token, owner) {
    localStorage.setItem(TOKEN_KEY, token);
    localStorage.setItem(OWNER_KEY, owner);
  },
  end() {
    localStorage.removeItem(TOKEN_KEY);
    localStorage.removeItem(OWNER_KEY);
  },
  // A page other than the sign-in page remembers itself so that signing in
  // again leads back to it.
  rememberReturn(url) { sessionStorage.setItem(RETURN_KEY, url); },
  takeReturn() {
    const url = sessionStorage.getItem(RETURN_KEY);
    sessionStorage.removeItem(RETURN_KEY);
    return url && url.startsWith('/') && !url.startsWith('//') ? url : '';
  },
};

let onSignedOut = () => { location.assign('/'); };

// Called with the reason when the server refuses the token (401).
export function setSignedOutHandler(handler) { onSignedOut = handler; }

function signedOut() {
  session.end();
  onSignedOut('Your session has ended. Please sign in again.');
}

async function errorFrom(res) {
  let text = '';
  try {
    const body = await res.json();
    text = body && typeof body.error === 'string' ? body.error : '';
  } catch {
    // Not JSON: fall back to the status line below.
  }
  return new ApiError(res.status, text || `The server answered ${res.status} ${res.statusText}`.trim());
}

// Sends one request and returns the decoded JSON answer (null for an empty
// body). Throws ApiError with the server's own error text.
export async function api(method, path, body, { auth = true } = {}) {
  const headers = {};
  if (auth) headers.Authorization = `Bearer ${session.token}`;
  const init = { method, headers };
  if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(path, init);
  } catch {
    throw new ApiError(0, 'The server cannot be reached. Check your connection and try again.');
  }
  if (res.status === 401 && auth) {
    signedOut();
    throw new ApiError(401, 'Your session has ended. Please sign in again.');
  }
  if (!res.ok) throw await errorFrom(res);
  const text = await res.text();
  if (!text) return null;
  try {
    return JSON.parse(text);
  } catch {
    throw new ApiError(res.status, 'The server sent an answer this page does not understand.');
  }
}

// Fetches a file behind the token and returns it as a Blob, or null when the
// server sends something other than the expected kind of file.
export async function fetchBlob(path, typePrefix) {
  let res;
  try {
    res = await fetch(path, { headers: { Authorization: `Bearer ${session.token}` } });
  } catch {
    return null;
  }
  if (res.status === 401) {
    signedOut();
    return null;
  }
  const type = res.headers.get('Content-Type') || '';
  if (!res.ok || !type.startsWith(typePrefix)) return null;
  return res.blob();
}

// Uploads one file as the multipart field "file"; onProgress gets a fraction
// from 0 to 1 as the bytes leave the browser. Resolves with the JSON answer.
export function uploadFile(path, file, onProgress) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', path);
    xhr.setRequestHeader('Authorization', `Bearer ${session.token}`);
    xhr.upload.addEventListener('progress', (e) => {
      if (e.lengthComputable && e.total > 0) onProgress(e.loaded / e.total);
    });
    xhr.addEventListener('load', () => {
      let body = null;
      try { body = JSON.parse(xhr.responseText); } catch { /* not JSON */ }
      if (xhr.status === 401) {
        signedOut();
        reject(new ApiError(401, 'Your session has ended. Please sign in again.'));
      } else if (xhr.status >= 200 && xhr.status < 300) {
        onProgress(1);
        resolve(body);
      } else {
        let text = body && typeof body.error === 'string' ? body.error : `The server answered ${xhr.status}`;
        if (xhr.status === 413 && !(body && body.error)) text = 'The file is larger than the server accepts.';
        reject(new ApiError(xhr.status, text));
      }
    });
    xhr.addEventListener('error', () => reject(new ApiError(0, 'The upload was interrupted. Check your connection and try again.')));
    xhr.addEventListener('abort', () => reject(new ApiError(0, 'The upload was cancelled.')));
    const form = new FormData();
    form.append('file', file, file.name);
    xhr.send(form);
  });
}
