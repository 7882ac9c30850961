import { test } from 'node:test'
import assert from 'node:assert/strict'
import { outsideLinks } from '../src/lib/links.js'

test('outside links: http and https addresses as set, anything else none', () => {
  const cases = [
    [{ console: 'https://console.example.net/', help: ' http://help.example.net/a?b=1 ' }, { console: 'https://console.example.net/', deviceManager: '', help: 'http://help.example.net/a?b=1' }],
    [{ console: 'javascript:alert(1)', deviceManager: 'file:///etc/passwd', help: 'console.example.net' }, { console: '', deviceManager: '', help: '' }],
    [{}, { console: '', deviceManager: '', help: '' }],
    [undefined, { console: '', deviceManager: '', help: '' }],
  ]
  for (const [built, want] of cases) assert.deepEqual(outsideLinks(built), want, JSON.stringify(built))
})
