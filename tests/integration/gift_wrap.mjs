// nostr-tools' side of the gift-wrapped message checks (tests/gift_wrap_e2e_test.cpp):
//   node gift_wrap.mjs unwrap <file>   the file holds {"secret": hex, "wraps": [events]};
//                                      prints the rumors nostr-tools unwraps from them
//   node gift_wrap.mjs wrap <file>     the file holds {"secret": hex, "to": hex, "text": …};
//                                      prints the gift wrap nostr-tools makes of the text
import { readFileSync } from 'node:fs';
import * as nip17 from 'nostr-tools/nip17';
import { verifyEvent } from 'nostr-tools/pure';

const [mode, file] = process.argv.slice(2);
const input = JSON.parse(readFileSync(file, 'utf8'));
const secret = new Uint8Array(Buffer.from(input.secret, 'hex'));

if (mode === 'unwrap') {
  const rumors = input.wraps.map((wrap) => {
    if (!verifyEvent(wrap)) throw new Error(`gift wrap ${wrap.id} does not verify`);
    return nip17.unwrapEvent(wrap, secret);
  });
  console.log(JSON.stringify(rumors));
} else if (mode === 'wrap') {
  console.log(JSON.stringify(nip17.wrapEvent(secret, { publicKey: input.to }, input.text)));
} else {
  throw new Error(`unknown mode ${mode}`);
}
