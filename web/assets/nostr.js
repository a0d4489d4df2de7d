// NIP-19 texts for display and links: npub for public keys and nevent for
// events (bech32, written here so that the pages need nothing from outside).

const CHARSET = 'qpzry9x8gf2tvdw0s3jn54khce6mua7l';
const GENERATOR = [0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3];

function polymod(values) {
  let chk = 1;
  for (const v of values) {
    const top = chk >>> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (let i = 0; i < 5; i++) if ((top >>> i) & 1) chk ^= GENERATOR[i];
  }
  return chk >>> 0;
}

function hrpExpand(hrp) {
  const out = [];
  for (const c of hrp) out.push(c.charCodeAt(0) >> 5);
  out.push(0);
  for (const c of hrp) out.push(c.charCodeAt(0) & 31);
  return out;
}

// Regroups 8-bit bytes into 5-bit words, padding the last one.
function toWords(bytes) {
  const words = [];
  let acc = 0;
  let bits = 0;
  for (const b of bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      words.push((acc >>> bits) & 31);
    }
    acc &= (1 << bits) - 1;
  }
  if (bits > 0) words.push((acc << (5 - bits)) & 31);
  return words;
}

function bech32(hrp, bytes) {
  const data = toWords(bytes);
  const mod = polymod([...hrpExpand(hrp), ...data, 0, 0, 0, 0, 0, 0]) ^ 1;
  const checksum = [];
  for (let i = 0; i < 6; i++) checksum.push((mod >>> (5 * (5 - i))) & 31);
  return hrp + '1' + [...data, ...checksum].map((w) => CHARSET[w]).join('');
}

function hexBytes(hex) {
  if (!/^[0-9a-f]{64}$/.test(hex)) return null;
  const out = [];
  for (let i = 0; i < 64; i += 2) out.push(parseInt(hex.slice(i, i + 2), 16));
  return out;
}

export function npubEncode(pubkeyHex) {
  const bytes = hexBytes(pubkeyHex);
  return bytes ? bech32('npub', bytes) : '';
}

// An nevent with the event id and up to three relay hints (NIP-19 TLV:
// type 0 the id, type 1 a relay URL).
export function neventEncode(eventIdHex, relays = []) {
  const id = hexBytes(eventIdHex);
  if (!id) return '';
  const tlv = [0, 32, ...id];
  for (const url of relays.slice(0, 3)) {
    const bytes = [...new TextEncoder().encode(url)];
    if (bytes.length > 255) continue;
    tlv.push(1, bytes.length, ...bytes);
  }
  return bech32('nevent', tlv);
}

// "npub1abcd…wxyz": enough to tell keys apart at a glance.
export function shortKey(text) {
  return text.length > 20 ? `${text.slice(0, 10)}…${text.slice(-6)}` : text;
}

// What a pasted key is: "nsec" (a bech32 secret key whose checksum holds),
// "hex" (64 hexadecimal characters), "npub" (a public key, pasted where the
// secret one belongs), "nprofile"/"note"/… for other NIP-19 texts, or "bad".
export function keyKind(text) {
  const value = text.trim();
  if (/^[0-9a-fA-F]{64}$/.test(value)) return 'hex';
  const lower = value.toLowerCase();
  const sep = lower.lastIndexOf('1');
  if (value !== lower && value !== value.toUpperCase()) return 'bad';
  if (sep < 1 || lower.length - sep < 7) return 'bad';
  const hrp = lower.slice(0, sep);
  const words = [];
  for (const c of lower.slice(sep + 1)) {
    const w = CHARSET.indexOf(c);
    if (w < 0) return 'bad';
    words.push(w);
  }
  if (polymod([...hrpExpand(hrp), ...words]) !== 1) return 'bad';
  // 32 bytes are 52 words of data and 6 of checksum.
  if ((hrp === 'nsec' || hrp === 'npub') && words.length !== 58) return 'bad';
  return hrp;
}
