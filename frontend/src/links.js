// Outside pages the interface opens in the user's browser: the cloud operator's management
// console, its device-management page and the product's help page. They belong to the
// operator's deployment, so they are set when the page is built (PELLORA_CONSOLE_URL,
// PELLORA_DEVICE_MANAGER_URL, PELLORA_HELP_URL; docs/webui.md). One left unset is no page at
// all: what would open it is not shown.
import { outsideLinks } from './lib/links.js'

export const links = outsideLinks(typeof __PELLORA_LINKS__ === 'undefined' ? {} : __PELLORA_LINKS__)
