// Posting by hand: a text note (kind 1) or a picture post (kind 20, whose
// picture is the first URL in the text), with a preview of the post as it
// will be published and, once sent, the relays that accepted it.

import { api } from './api.js';
import { neventEncode } from './nostr.js';
import { el, clear, messageLine, whileBusy, hashtagChips, parseHashtags } from './ui.js';
import { list, optional } from './page.js';
import { ownWords } from './health.js';

// The server finds the picture with https?://[^\s]+ where \s is the ASCII
// white space of RE2; JavaScript's \s is wider, so spell the set out.
const URL_PATTERN = /https?:\/\/[^\t\n\v\f\r ]+/;
const IMAGE_END = /\.(jpe?g|png|gif|webp|svg|avif)$/i;

// What the server will publish for this form: text, picture and tags.
export function publishedShape(kind, content, title, alt) {
  const match = content.match(URL_PATTERN);
  const url = match ? match[0] : '';
  if (kind === 20) {
    return { kind, title, alt, url, text: url ? content.split(url).join('').trim() : content };
  }
  return { kind, title: '', alt: '', url: IMAGE_END.test(url) ? url : '', text: content };
}

// Every relay's receipt of a post by hand: from its history entry, which has
// the refusals in the relays' words; else the accepted relays of the answer.
async function receiptsOf(bot, eventId, accepted) {
  const posts = list(await optional(`/api/bots/${bot.id}/posts?limit=5`));
  const entry = posts.find((p) => p.event_id === eventId);
  if (entry && list(entry.relays).length) return list(entry.relays);
  return accepted.map((url) => ({ url, accepted: true }));
}

export function postForm(bot) {
  const message = messageLine();
  const kindText = el('input', { type: 'radio', name: 'post-kind', id: 'post-kind-1', value: '1', checked: true });
  const kindPicture = el('input', { type: 'radio', name: 'post-kind', id: 'post-kind-20', value: '20' });
  const content = el('textarea', { id: 'post-content', rows: 5, required: true, 'aria-describedby': 'post-content-hint' });
  const title = el('input', { id: 'post-title', type: 'text', autocomplete: 'off', 'aria-describedby': 'post-title-hint' });
  const alt = el('input', { id: 'post-alt', type: 'text', autocomplete: 'off', 'aria-describedby': 'post-alt-hint' });
  const pictureFields = el('div', { class: 'grid-2', hidden: true },
    el('div', { class: 'field' }, el('label', { for: 'post-title' }, 'Title'), title,
      el('p', { class: 'hint', id: 'post-title-hint' }, 'Required for a picture post.')),
    el('div', { class: 'field' }, el('label', { for: 'post-alt' }, 'Alt text'), alt,
      el('p', { class: 'hint', id: 'post-alt-hint' }, 'Describes the picture for people who cannot see it.')));
  const preview = el('div', { class: 'preview-body' });
  let timer = 0;
  const chips = hashtagChips('Hashtags', parseHashtags(bot.post_config && bot.post_config.hashtags), () => schedulePreview());
  chips.input.id = 'post-hashtags';
  chips.node.querySelector('label').setAttribute('for', 'post-hashtags');

  const kind = () => (kindPicture.checked ? 20 : 1);
  const renderPreview = () => {
    const shape = publishedShape(kind(), content.value, title.value.trim(), alt.value.trim());
    const tags = chips.peek();
    clear(preview,
      el('div', { class: 'preview-author' },
        el('span', { class: 'avatar letter small', 'aria-hidden': 'true' }, (bot.display_name || bot.name || '?').charAt(0).toUpperCase()),
        el('strong', {}, bot.display_name || bot.name || `Bot ${bot.id}`),
        el('span', { class: 'muted' }, shape.kind === 20 ? ' · picture post' : ' · note')),
      shape.kind === 20 && shape.title ? el('h3', { class: 'preview-title' }, shape.title) : null,
      shape.url ? el('img', { class: 'preview-image', src: shape.url, alt: shape.alt || '', referrerpolicy: 'no-referrer' }) : null,
      shape.kind === 20 && !shape.url ? el('p', { class: 'message warn' }, 'No picture yet: put the picture\'s URL into the text.') : null,
      shape.text ? el('p', { class: 'preview-text' }, shape.text) : el('p', { class: 'muted' }, 'Nothing written yet.'),
      tags.length ? el('p', { class: 'preview-tags' }, tags.map((t) => el('span', { class: 'chip' }, `#${t}`))) : null);
  };
  // Typing a URL should not fetch every prefix of it as a picture.
  const schedulePreview = () => {
    clearTimeout(timer);
    timer = setTimeout(renderPreview, 300);
  };
  const onKind = () => {
    pictureFields.hidden = kind() !== 20;
    renderPreview();
  };
  kindText.addEventListener('change', onKind);
  kindPicture.addEventListener('change', onKind);
  for (const input of [content, title, alt]) input.addEventListener('input', schedulePreview);

  const result = el('div', { class: 'post-result', 'aria-live': 'polite' });
  const send = el('button', { type: 'submit', class: 'primary', id: 'post-send' }, 'Publish now');
  const form = el('form', { class: 'form', 'aria-label': 'Post by hand', novalidate: true },
    el('fieldset', { class: 'choices row' },
      el('legend', {}, 'Kind of post'),
      el('label', { class: 'choice' }, kindText, ' Text note'),
      el('label', { class: 'choice' }, kindPicture, ' Picture post')),
    el('div', { class: 'field' },
      el('label', { for: 'post-content' }, 'Text'),
      content,
      el('p', { class: 'hint', id: 'post-content-hint' }, 'For a picture post, the first URL in the text is the picture and is taken out of the text.')),
    pictureFields,
    chips.node,
    message.node,
    el('div', { class: 'actions' }, send));

  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    message.clear();
    result.replaceChildren();
    const body = { kind: kind(), content: content.value, hashtags: chips.values() };
    if (!body.content.trim()) {
      message.error('Write something to post.');
      content.focus();
      return;
    }
    if (body.kind === 20) {
      body.title = title.value.trim();
      body.alt = alt.value.trim();
      if (!body.title) {
        message.error('A picture post needs a title.');
        title.focus();
        return;
      }
      if (!URL_PATTERN.test(body.content)) {
        message.error('A picture post needs the picture\'s URL in its text.');
        content.focus();
        return;
      }
    }
    try {
      const answer = await whileBusy(send, 'Publishing…', () => api('POST', `/api/bots/${bot.id}/post`, body));
      const relays = list(answer && answer.relays);
      const nevent = neventEncode(answer.event_id, relays);
      const receipts = await receiptsOf(bot, answer.event_id, relays);
      const refused = receipts.filter((r) => !r.accepted);
      message.ok(`${answer.message || 'Published'}: ${relays.length} relay${relays.length === 1 ? '' : 's'} accepted it`
        + (refused.length ? `, ${refused.length} refused it.` : '.'));
      clear(result, el('div', { class: 'panel subtle', id: 'post-receipt' },
        el('h3', {}, 'Accepted by'),
        relays.length ? el('ul', { class: 'receipts accepted' }, relays.map((url) => el('li', { class: 'ok' },
          el('span', { class: 'receipt-mark', 'aria-hidden': 'true' }, '✓'), el('span', { title: url }, url)))) : el('p', { class: 'muted' }, 'No relay.'),
        refused.length ? [el('h3', {}, 'Refused by'),
          el('ul', { class: 'receipts refused' }, refused.map((r) => el('li', { class: 'bad' },
            el('span', { class: 'receipt-mark', 'aria-hidden': 'true' }, '✗'), el('span', { title: r.url }, r.url),
            el('span', { class: 'muted' }, ` — ${ownWords(r.message) || 'no answer'}`))))] : null,
        el('p', { class: 'muted' }, 'Event ', el('code', { class: 'event-id' }, answer.event_id)),
        nevent ? el('a', { class: 'button', href: `nostr:${nevent}` }, 'Open in your Nostr client') : null));
      content.value = '';
      title.value = '';
      alt.value = '';
      renderPreview();
    } catch (err) {
      message.error(`The post was not published: ${err.message}`);
    }
  });

  renderPreview();
  return el('div', { class: 'post-layout' },
    el('div', {}, el('h2', { class: 'visually-hidden' }, 'Post by hand'), form, result),
    el('aside', { class: 'preview', 'aria-label': 'Preview' },
      el('h3', {}, 'Preview'),
      el('p', { class: 'muted small' }, 'As it will be published'),
      preview));
}
