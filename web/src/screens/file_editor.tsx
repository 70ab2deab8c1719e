// The code editor of the file browser, loaded only when a file is opened.
import { defaultKeymap, history, historyKeymap } from '@codemirror/commands';
import { StreamLanguage, defaultHighlightStyle, syntaxHighlighting, type StreamParser } from '@codemirror/language';
import { EditorState, type Extension } from '@codemirror/state';
import { EditorView, keymap, lineNumbers } from '@codemirror/view';
import { c, cpp, java } from '@codemirror/legacy-modes/mode/clike';
import { css } from '@codemirror/legacy-modes/mode/css';
import { dockerFile } from '@codemirror/legacy-modes/mode/dockerfile';
import { go } from '@codemirror/legacy-modes/mode/go';
import { javascript, json, typescript } from '@codemirror/legacy-modes/mode/javascript';
import { lua } from '@codemirror/legacy-modes/mode/lua';
import { nginx } from '@codemirror/legacy-modes/mode/nginx';
import { perl } from '@codemirror/legacy-modes/mode/perl';
import { properties } from '@codemirror/legacy-modes/mode/properties';
import { python } from '@codemirror/legacy-modes/mode/python';
import { ruby } from '@codemirror/legacy-modes/mode/ruby';
import { shell } from '@codemirror/legacy-modes/mode/shell';
import { mySQL } from '@codemirror/legacy-modes/mode/sql';
import { toml } from '@codemirror/legacy-modes/mode/toml';
import { html, xml } from '@codemirror/legacy-modes/mode/xml';
import { yaml } from '@codemirror/legacy-modes/mode/yaml';
import { useEffect, useRef } from 'preact/hooks';

const BY_EXT: Record<string, StreamParser<unknown>> = {
  sh: shell, bash: shell, zsh: shell, env: shell, profile: shell, bashrc: shell,
  py: python, yml: yaml, yaml: yaml, js: javascript, mjs: javascript, cjs: javascript,
  ts: typescript, tsx: typescript, json: json, conf: nginx, nginx: nginx,
  properties: properties, ini: properties, cnf: properties, cfg: properties, service: properties,
  toml: toml, xml: xml, html: html, htm: html, go: go, c: c, h: c, cc: cpp, cpp: cpp, hpp: cpp,
  java: java, css: css, lua: lua, rb: ruby, pl: perl, sql: mySQL, dockerfile: dockerFile,
};

/// The language of a file by its extension (or its whole name, for Dockerfile); none for plain text.
export function languageOf(name: string): string {
  const lower = name.toLowerCase();
  const dot = lower.lastIndexOf('.');
  const key = dot >= 0 ? lower.slice(dot + 1) : lower;
  return BY_EXT[key] ? key : '';
}

// Lines are split only on the file's own separator, so every "\r" and "\u2028" stays a
// character and the text comes back byte for byte.
function separatorOf(text: string): string {
  const crlf = (text.match(/\r\n/g) ?? []).length;
  const lf = (text.match(/\n/g) ?? []).length;
  return crlf > 0 && crlf === lf ? '\r\n' : '\n';
}

export function CodeEditor(props: { name: string; text: string; onChange: (text: string) => void; onSave: () => void }) {
  const host = useRef<HTMLDivElement>(null);
  const latest = useRef(props);
  latest.current = props;
  useEffect(() => {
    const lang = BY_EXT[languageOf(props.name)];
    const extensions: Extension[] = [
      lineNumbers(),
      history(),
      EditorState.lineSeparator.of(separatorOf(props.text)),
      keymap.of([{ key: 'Mod-s', preventDefault: true, run: () => (latest.current.onSave(), true) }, ...defaultKeymap, ...historyKeymap]),
      syntaxHighlighting(defaultHighlightStyle),
      EditorView.contentAttributes.of({ 'aria-label': '文件内容' }),
      EditorView.updateListener.of((u) => u.docChanged && latest.current.onChange(u.state.doc.toString())),
    ];
    if (lang) extensions.push(StreamLanguage.define(lang));
    const view = new EditorView({ parent: host.current!, state: EditorState.create({ doc: props.text, extensions }) });
    view.dom.setAttribute('data-language', languageOf(props.name) || 'text');
    view.focus();
    return () => view.destroy();
  }, [props.name]);
  return <div class="code-editor" ref={host} />;
}
