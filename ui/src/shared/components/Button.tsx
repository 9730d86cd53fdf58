import type { ButtonHTMLAttributes, Ref } from 'react';

export type ButtonVariant = 'primary' | 'secondary' | 'ghost' | 'danger';

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  ref?: Ref<HTMLButtonElement>;
}

const BASE =
  'inline-flex min-h-8 items-center justify-center gap-1.5 rounded-lg px-3 text-[13px] font-medium ' +
  'transition duration-150 active:brightness-95 disabled:cursor-not-allowed disabled:opacity-45';

const VARIANTS: Record<ButtonVariant, string> = {
  primary: 'bg-copy text-on-copy hover:brightness-110',
  secondary: 'border border-hairline bg-raised text-fg hover:brightness-105',
  ghost: 'bg-transparent text-fg hover:bg-raised',
  danger: 'bg-danger-fill text-white hover:brightness-110',
};

export function buttonClassName(variant: ButtonVariant = 'secondary', className?: string): string {
  return className ? `${BASE} ${VARIANTS[variant]} ${className}` : `${BASE} ${VARIANTS[variant]}`;
}

export function Button({ variant = 'secondary', type = 'button', className, ...rest }: ButtonProps) {
  return <button type={type} className={buttonClassName(variant, className)} {...rest} />;
}
